#include "transport/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "transport/config.h"
#include "transport/errors.h"
#include "transport/ipc_output.h"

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
  EXPECT_EQ(read.message(), "native read failed");
  EXPECT_EQ(io("write", cause).message(), "native write failed");
  EXPECT_TRUE(read.is(cause));
  ASSERT_NE(read.as<ExchangeIoError>(), nullptr);
  EXPECT_EQ(read.as<ExchangeIoError>()->operation, "read");
}

TEST(PhaseMilliseconds, TruncatesToWholeMicroseconds) {
  using namespace std::chrono;
  EXPECT_EQ(phaseMilliseconds(nanoseconds(1234567890)), 1234.567);
  EXPECT_EQ(phaseMilliseconds(nanoseconds(999)), 0.0);
  EXPECT_EQ(phaseMilliseconds(nanoseconds(1999)), 0.001);
  EXPECT_EQ(phaseMilliseconds(seconds(3)), 3000.0);
}

// Collects what the transport writes to its output.
class OutputCapture {
 public:
  OutputCapture() {
    EXPECT_EQ(pipe(fds_), 0);
    for (int fd : fds_) {
      EXPECT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
      EXPECT_EQ(fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
    }
    setOutputFd(fds_[1]);
  }
  ~OutputCapture() {
    setOutputFd(STDOUT_FILENO);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::vector<std::string> lines() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "unterminated output";
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

Config withDiagnostics(bool on) {
  Config cfg;
  cfg.Diagnostics = on;
  return cfg;
}

double phaseMsOf(const std::string& line) {
  json::Value v;
  EXPECT_TRUE(json::parse(line, &v).ok()) << line;
  for (const auto& [key, value] : v.members) {
    double ms = -1;
    if (key == "phaseMs" && json::toDouble(value, &ms)) return ms;
  }
  ADD_FAILURE() << "no phaseMs in " << line;
  return -1;
}

TEST(BeginPhase, StartAndEndEvents) {
  OutputCapture out;
  Config cfg = withDiagnostics(true);

  // The outer interval encloses the phase: taken before it starts and after it ends.
  auto started = std::chrono::steady_clock::now();
  PhaseFinisher bindKey = beginPhase(phase::kBindKey, cfg);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bindKey(Error::of<StatusError>(401));
  auto elapsed = std::chrono::steady_clock::now() - started;

  PhaseFinisher policy = beginPhase(phase::kDirectPolicy, cfg);
  PhaseFinisher handedOver = std::move(policy);
  policy(Error::make("moved from"));  // ignored: the phase went with the move
  handedOver({});
  handedOver(Error::make("a second call"));  // ignored: a finisher ends its phase once

  std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"kind":"trace","phase":"bind-key","phaseState":"start"})");
  EXPECT_EQ(lines[1].rfind(R"({"kind":"trace","phase":"bind-key","phaseState":"failed","phaseMs":)", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find(R"(,"reason":"unauthorized"})"), std::string::npos) << lines[1];
  double ms = phaseMsOf(lines[1]);
  EXPECT_GE(ms, 20.0);
  double outer = std::chrono::duration<double, std::milli>(elapsed).count();
  EXPECT_LE(ms, outer);

  EXPECT_EQ(lines[2], R"({"kind":"trace","phase":"direct-policy","phaseState":"start"})");
  // Done: "phaseMs" always present (0 included), never a "reason".
  EXPECT_EQ(lines[3].rfind(R"({"kind":"trace","phase":"direct-policy","phaseState":"done","phaseMs":)", 0), 0u)
      << lines[3];
  EXPECT_EQ(lines[3].find("reason"), std::string::npos) << lines[3];
  EXPECT_GE(phaseMsOf(lines[3]), 0.0);
}

TEST(BeginPhase, TheProxysStatusBesideItsReason) {
  OutputCapture out;
  Config cfg = withDiagnostics(true);
  beginPhase(phase::kRelayDial, cfg)(proxy(ProxyError::Kind::Refused, 403));
  beginPhase(phase::kMetadata, cfg)(proxy(ProxyError::Kind::Unreachable, 0));
  std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find(R"(,"reason":"proxy-refused","proxyStatus":403})"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find(R"(,"reason":"proxy-unreachable"})"), std::string::npos) << lines[3];
}

TEST(BeginPhase, SilentWithoutDiagnostics) {
  OutputCapture out;
  Config cfg = withDiagnostics(false);
  PhaseFinisher exchange = beginPhase(phase::kExchange, cfg);
  exchange(io("read", errTimeout));
  PhaseFinisher wait = beginPhase(phase::kRetryWait, cfg);
  wait({});
  // A finisher that was never begun does nothing either.
  PhaseFinisher unset;
  unset(errCanceled);
  EXPECT_TRUE(out.lines().empty());
}

TEST(BeginPhase, SettingReadAtTheStartOfThePhase) {
  OutputCapture out;
  Config cfg = withDiagnostics(true);
  PhaseFinisher dial = beginPhase(phase::kRelayDial, cfg);
  cfg.Diagnostics = false;  // the finisher keeps what the phase began with
  dial(closeStatus(1009));
  std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("phaseState":"failed")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("reason":"relay-message-too-big")"), std::string::npos);
}

}  // namespace
}  // namespace kv::transport
