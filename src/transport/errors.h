#pragma once

// Error values and records that several parts of the transport raise or
// examine. Their messages are fixed; callers match them with Error::is and
// Error::as, never by text.

#include <string>
#include <vector>

#include "transport/async/error.h"

namespace kv::transport {

// The secure handshake over the relay ran out of time.
extern const Error errRelayPeerWait;
// A view-lease answer on the relay did not validate (parsing it failed with
// errInvalidViewLeaseAnswer, which the relay reports as this value).
extern const Error errInvalidViewLeaseResponse;
// The service has no view-lease endpoint.
extern const Error errUnsupportedViewLease;

// An HTTP status the service answered with.
struct StatusError final : ErrorDetail {
  explicit StatusError(int status) : code(status) {}
  std::string message() const override;
  int code;
};

// Reading the relay WebSocket failed; unwrapping yields the cause.
struct RelayReadError final : ErrorDetail {
  explicit RelayReadError(Error why) : cause(std::move(why)) {}
  std::string message() const override { return "relay carrier read failed"; }
  std::vector<Error> causes() const override { return {cause}; }
  Error cause;
};

// A WebSocket close frame, received or synthesised by the WebSocket client,
// with its status code (1000 normal, 1006 abnormal, 1009 too big, ...).
struct WebSocketCloseError final : ErrorDetail {
  explicit WebSocketCloseError(int status) : code(status) {}
  std::string message() const override;
  int code;
};

// A failure of the HTTP proxy on the way to the service, never of the
// service itself: a proxy's 403 is not the service's 403.
struct ProxyError final : ErrorDetail {
  enum class Kind {
    Unreachable,   // no connection to the proxy
    Timeout,       // the proxy did not answer in time
    Refused,       // it answered the tunnel request with a status other than 2xx, 401 or 407
    AuthRequired,  // it answered 407 (or 401): credentials missing or wrong
    Failed,        // it hung up without answering, or answered something that is not HTTP
  };
  ProxyError(Kind what, int answered, Error why) : kind(what), status(answered), cause(std::move(why)) {}
  std::string message() const override;
  std::vector<Error> causes() const override { return {cause}; }
  Kind kind;
  int status;  // the proxy's answer, 0 when there was none
  Error cause;
};

// True when the error is, or wraps, a StatusError whose status means the
// service refused the session for good (400, 401, 403, 404, 409, 410, 422),
// or a proxy's demand for credentials: the same credentials sent again would
// only be refused again, and a proxy may lock an account that keeps failing.
bool isTerminal(const Error& err);

}  // namespace kv::transport
