#pragma once

// The transport's HTTP client: one per event loop, shared by every task on it.
//
// - One request, from resolving to the last body byte read, is limited to
//   5 seconds (and by the caller's context).
// - Redirects are never followed: a redirect answer fails the request with
//   errRedirectDenied.
// - No cookies are kept and no proxy is used.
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

namespace kv::transport {

extern const Error errRedirectDenied;  // "redirect denied"

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its Content-Length when present
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Only for 2xx answers and only when asked for: at most the limit's bytes.
  std::string body;
  // First value of a header (case-insensitive name), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{5};
  static constexpr std::size_t kMaxIdlePerOrigin = 2;

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and reads the answer's header. The body of a 2xx answer
  // is read when `bodyLimit` > 0, up to that many bytes; other bodies are
  // never read. Fails on connection errors, time limits, cancellation and
  // redirects; any status is otherwise a success of the request.
  boost::asio::awaitable<Error> send(ContextPtr context, HttpRequest request, std::size_t bodyLimit,
                                     HttpResponse* response);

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
