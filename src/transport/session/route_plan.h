#pragma once

// What the supervisor carries from one connection attempt to the next: the
// route preferences it adjusts after each attempt, and the peer remembered
// for resuming over the relay. The configuration itself never changes after
// start-up; this is everything that does.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transport/async/clock.h"
#include "transport/async/error.h"
#include "transport/config.h"
#include "transport/protocol/secure.h"

namespace kv::transport {

class ViewLeaseRequester;

enum class Route { None, Direct, Relay };

// "direct" or "relay", as the "connected" state names the route.
std::string_view routeName(Route route);

// The peer identity remembered for resuming over the relay.
struct RelayIdentity {
  std::string peer;           // the peer's 32-byte Ed25519 key; empty until known
  Clock::time_point until{};  // end of the resume window; zero when closed
};

struct RoutePlan {
  // The preferences the configuration line starts with.
  explicit RoutePlan(const Config& cfg);

  bool forceRelay = false;
  bool preferRelay = false;
  bool recovery = false;
  bool lastDirect = false;
  std::int64_t recoveryAttempt = 0;  // attempts since the last connected session or network change
  RelayIdentity relayPeer;

  // While recovering, three attempts out of four give each service call
  // 2 seconds instead of the client's 5.
  std::optional<Clock::duration> callLimit() const;
};

// One connection attempt's outcome.
struct ConnectResult {
  SecurePtr channel{};
  // The route last tried, on success and on failure alike; None when the
  // attempt ended before a route was tried.
  Route route = Route::None;
  // The relay's in-band lease requester, when the relay offers leases. The
  // supervisor installs it (or, on the direct route, its own).
  std::shared_ptr<ViewLeaseRequester> requester{};
  Error err{};
};

}  // namespace kv::transport
