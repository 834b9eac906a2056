#include "transport/diagnostics.h"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "transport/errors.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

Error io(const char* operation, Error cause) { return Error::of<ExchangeIoError>(operation, std::move(cause)); }
Error code(const boost::system::error_code& ec) { return Error::fromCode(ec); }
Error closeStatus(int status) { return Error::of<WebSocketCloseError>(status); }
Error status(int http) { return Error::of<StatusError>(http); }
Error relayRead(Error cause) { return Error::of<RelayReadError>(std::move(cause)); }
Error proxy(ProxyError::Kind kind, int answered, Error cause = Error::make("x")) {
  return Error::of<ProxyError>(kind, answered, std::move(cause));
}

TEST(PhaseFailure, ReasonCodesInRuleOrder) {
  struct Case {
    const char* name;
    Error err;
    const char* reason;
  };
  const Error plain = Error::make("direct route unavailable");
  const Case cases[] = {
      {"no error", Error{}, ""},
      // cancellation
      {"context canceled", errCanceled, "canceled"},
      {"aborted operation", code(asio::error::operation_aborted), "canceled"},
      {"wrapped cancellation", Error::wrap("dial failed", errCanceled), "canceled"},
      {"cancelled read", io("read", errCanceled), "read-canceled"},
      {"cancelled write", io("write", code(asio::error::operation_aborted)), "write-canceled"},
      {"cancellation beats time-out", Error::join({errTimeout, errCanceled}), "canceled"},
      {"cancellation beats a terminal status", Error::join({status(401), errCanceled}), "canceled"},
      // the proxy's own failures, told apart from the service's
      {"proxy unreachable", proxy(ProxyError::Kind::Unreachable, 0, code(asio::error::connection_refused)),
       "proxy-unreachable"},
      {"proxy out of time", proxy(ProxyError::Kind::Timeout, 0, errTimeout), "proxy-timeout"},
      {"proxy said 403", proxy(ProxyError::Kind::Refused, 403), "proxy-refused"},
      {"service said 403", status(403), "unauthorized"},
      {"proxy wants credentials", proxy(ProxyError::Kind::AuthRequired, 407), "proxy-auth-required"},
      {"proxy spoke no HTTP", proxy(ProxyError::Kind::Failed, 0, code(asio::error::eof)), "proxy-failed"},
      {"cancellation beats the proxy", Error::join({proxy(ProxyError::Kind::Refused, 502), errCanceled}), "canceled"},
      // time limits
      {"deadline", errDeadlineExceeded, "timeout"},
      {"i/o time-out", errTimeout, "timeout"},
      {"system time-out", code(asio::error::timed_out), "timeout"},
      {"peer silent", io("read", errDeadlineExceeded), "read-timeout"},
      {"send stuck", io("write", errTimeout), "write-timeout"},
      {"relay handshake out of time", Error::join({errRelayPeerWait, errDeadlineExceeded}), "timeout"},
      {"time-out beats a close status", Error::join({closeStatus(1000), errTimeout}), "timeout"},
      // relay answers
      {"lease proof", errInvalidViewLeaseResponse, "relay-proof-invalid"},
      {"lease proof wrapped", Error::wrap("view lease", errInvalidViewLeaseResponse), "relay-proof-invalid"},
      {"proof beats close", Error::join({closeStatus(1000), errInvalidViewLeaseResponse}), "relay-proof-invalid"},
      // WebSocket close statuses, never prefixed
      {"close 1000", closeStatus(1000), "peer-closed"},
      {"close 1001", closeStatus(1001), "peer-closed"},
      {"close 1006", closeStatus(1006), "relay-abnormal-closed"},
      {"close 1008", closeStatus(1008), "relay-policy-closed"},
      {"close 1009", closeStatus(1009), "relay-message-too-big"},
      {"close 1011", closeStatus(1011), "relay-closed"},
      {"close 1005", closeStatus(1005), "relay-closed"},
      {"close 4000", closeStatus(4000), "relay-closed"},
      {"close in a read", io("read", closeStatus(1000)), "peer-closed"},
      {"close inside a relay read", relayRead(closeStatus(1008)), "relay-policy-closed"},
      {"read over the size limit", relayRead(code(websocket::error::message_too_big)), "relay-message-too-big"},
      // relay carrier read failure
      {"relay read", relayRead(code(asio::error::connection_reset)), "relay-abnormal-closed"},
      {"relay read at end of stream", relayRead(code(asio::error::eof)), "relay-abnormal-closed"},
      {"relay read in an exchange read", io("read", relayRead(code(asio::error::eof))), "relay-abnormal-closed"},
      // end of the connection, never prefixed
      {"end of input", code(asio::error::eof), "peer-closed"},
      {"end in a read", io("read", code(asio::error::eof)), "peer-closed"},
      {"unexpected end", errUnexpectedEof, "peer-closed"},
      {"truncated TLS", code(asio::ssl::error::stream_truncated), "peer-closed"},
      {"closed connection", errClosed, "peer-closed"},
      {"write on closed", io("write", errClosed), "peer-closed"},
      {"closed WebSocket without a status", code(websocket::error::closed), "peer-closed"},
      {"end beats a terminal status", Error::join({status(401), code(asio::error::eof)}), "peer-closed"},
      // service statuses
      {"401", status(401), "unauthorized"},
      {"404 wrapped", Error::wrap("bind key", status(404)), "unauthorized"},
      {"503", status(503), "failed"},
      {"joined 503 and 410", Error::join({status(503), status(410)}), "unauthorized"},
      {"terminal status in a write", io("write", status(403)), "unauthorized"},
      // anything else
      {"plain", plain, "failed"},
      {"refused send", io("write", code(asio::error::broken_pipe)), "write-failed"},
      {"refused read", io("read", plain), "read-failed"},
      {"retried status in a read", io("read", status(503)), "read-failed"},
      {"first exchange error decides", io("write", io("read", errTimeout)), "write-timeout"},
      {"unknown operation has no prefix", io("seek", errTimeout), "timeout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phaseFailure(c.err), c.reason) << c.name;
  }
}

TEST(ExchangeIOError, NamesTheOperationAndWrapsTheCause) {
  Error cause = Error::make("broken");
  Error read = io("read", cause);
  // The message names only the operation. The cause's own text is left out and has to be reached
  // through the error itself.
  EXPECT_EQ(read.message(), "native read failed");
  EXPECT_EQ(io("write", cause).message(), "native write failed");
  // The cause must stay findable through the wrapper, because phaseFailure picks its reason from
  // what lies inside.
  EXPECT_TRUE(read.is(cause));
  ASSERT_NE(read.as<ExchangeIoError>(), nullptr);
  EXPECT_EQ(read.as<ExchangeIoError>()->operation, "read");
}

TEST(PhaseMilliseconds, TruncatesToWholeMicroseconds) {
  using namespace std::chrono;
  // 1234567890 ns is 1234567.89 microseconds, cut to 1234567, which gives 1234.567 ms; rounding
  // would give 1234.568. Comparing doubles exactly works as long as the whole microsecond count is
  // divided by 1000 in a single step.
  EXPECT_EQ(phaseMilliseconds(nanoseconds(1234567890)), 1234.567);
  EXPECT_EQ(phaseMilliseconds(nanoseconds(999)), 0.0);
  EXPECT_EQ(phaseMilliseconds(nanoseconds(1999)), 0.001);
  EXPECT_EQ(phaseMilliseconds(seconds(3)), 3000.0);
}

}  // namespace
}  // namespace kv::transport
