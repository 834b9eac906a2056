#pragma once

// Calls to the service's HTTP API under the configured origin.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "transport/async/context.h"
#include "transport/service_access.h"

namespace kv::transport {

struct HttpRequest;

// Reads a call's result out of the first JSON value of the answer.
using ResultTarget = std::function<Error(const json::Value&)>;

inline constexpr std::size_t kApiResultMax = 98304;
inline constexpr std::chrono::seconds kRecoveryCallTimeout{2};

// The URL of a route: the origin without trailing "/", then "/v1/", then the route.
std::string apiURL(const std::string& server, const std::string& route);

// The request of one call: `method` to `route`, authenticated with the
// access token, with an optional JSON `body`.
HttpRequest apiRequest(const std::string& route, std::string method, std::optional<std::string> body,
                       const ServiceAccess& access);

// One call: `method` to `route` with an optional JSON `body` (already
// serialised), authenticated with the access token. A 2xx
// answer succeeds; with a `target` the first JSON value of at most 98,304
// body bytes is decoded into it, without one the body is not read. Another
// status fails with StatusError. `limit`, when given, bounds the call more
// tightly than the client's own 5 seconds (recovering attempts use 2).
boost::asio::awaitable<Error> api(ContextPtr context, std::string route, std::string method,
                                  std::optional<std::string> body, const ServiceAccess& access,
                                  ResultTarget target = {}, std::optional<Clock::duration> limit = std::nullopt);

}  // namespace kv::transport
