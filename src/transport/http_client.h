#pragma once

// The transport's HTTP client: one per event loop, shared by every task on it.
//
// - One request, from resolving to the last body byte read, is limited to
//   5 seconds (and by the caller's context).
// - Redirects are never followed: a redirect answer fails the request with
//   errRedirectDenied.
// - No cookies are kept.
// - Connections to the service go through the HTTP proxy set with
//   `useProxy`, if any, in a tunnel (proxy_tunnel.h): TLS and its checks
//   are the same inside it.
// - Finished keep-alive connections wait in a small idle pool for reuse;
//   `closeIdle` drops them (after a network change the old routes are stale).
// - https: the system's CA store, SNI and host-name verification; plain http
//   is only ever reached for loopback origins (the configuration refuses the
//   rest before any request is made).
//
// The client belongs to its event loop (see `httpClient`) and is used on
// the loop's thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/async/context.h"
#include "transport/async/error.h"
#include "transport/async/stream.h"
#include "transport/proxy.h"

namespace kv::transport {

extern const Error errRedirectDenied;  // "redirect denied"

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its Content-Length when present
};

// The statuses from `first` to `last`.
struct StatusRange {
  int first = 0;
  int last = 0;
  bool contains(int status) const { return status >= first && status <= last; }
};
inline constexpr StatusRange kSuccessStatuses{200, 299};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Only for the statuses asked for: at most the limit's bytes.
  std::string body;
  // First value of a header (case-insensitive name), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// A connection opened for a protocol that runs its own exchange over it (the
// relay's WebSocket upgrade).
struct OpenedConnection {
  std::optional<AnyStream> stream;
  std::string hostHeader;  // the Host header the origin expects
  std::string target;      // path and query of the URL
};

class HttpClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{5};
  static constexpr std::size_t kIdlePerOriginMax = 2;

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and reads the answer's header. The body of an answer
  // whose status is in `bodyStatuses` is read when `bodyLimit` > 0, up to
  // that many bytes; other bodies are never read (nor waited for). Fails on
  // connection errors, time limits, cancellation and redirects, and while
  // reading a body; any status is otherwise a success of the request.
  boost::asio::awaitable<Error> send(ContextPtr context, HttpRequest request, std::size_t bodyLimit,
                                     HttpResponse* response, StatusRange bodyStatuses = kSuccessStatuses);

  // Opens a fresh connection to the origin of `url` (http, https, ws or wss)
  // under the client's rules: TCP, then for https and wss TLS with the system
  // CA store and host-name verification. `deadline` and the context bound it.
  boost::asio::awaitable<Error> open(ContextPtr context, const std::string& url, Clock::time_point deadline,
                                     OpenedConnection* out);

  // Tunnels every later connection to `service` (http, https, ws and wss
  // alike) through `proxy`; nothing connects directly. A change closes the
  // idle connections, which were made the other way.
  void useProxy(const ServiceHost& service, std::optional<ProxyServer> proxy);

  // Closes every idle pooled connection.
  void closeIdle();
  std::size_t idleCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client of the event loop that runs `executor`, made on first use.
// Its pooled connections are closed when the loop shuts down, so none
// outlives the loop.
HttpClient& httpClient(const boost::asio::any_io_executor& executor);

}  // namespace kv::transport
