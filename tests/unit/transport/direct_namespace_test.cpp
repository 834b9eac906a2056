// The direct route against the real kernel, inside a private network
// namespace that each test creates: a veth pair with 10.77.0.1/24 and
// 10.77.0.2/24 (both ends in the namespace, so both sides of a session see
// private addresses), loopback up, and the development service on the
// namespace's own 127.0.0.1. The machine's interfaces are never touched.
// Needs root; skipped otherwise.

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "support/devservice_fixture.h"
#include "support/namespace_fixture.h"
#include "support/output_capture.h"
#include "support/session_fixture.h"
#include "transport/api.h"
#include "transport/session/connect.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace testing;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Accepts and counts TCP connections on one port of every local address,
// closing each at once: a candidate that must never be dialled shows here.
class ConnectionRecorder {
 public:
  ConnectionRecorder(const asio::any_io_executor& executor, std::uint16_t port) : acceptor_(executor) {
    boost::system::error_code ec;
    tcp::endpoint any(asio::ip::address_v4::any(), port);
    acceptor_.open(any.protocol(), ec);
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(any, ec);
    if (!ec) acceptor_.listen(16, ec);
    EXPECT_FALSE(ec) << ec.message();
    asio::co_spawn(executor, loop(), asio::detached);
  }
  ~ConnectionRecorder() { acceptor_.close(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int count() const { return *count_; }

 private:
  asio::awaitable<void> loop() {
    auto count = count_;
    for (int i = 0; i < 100; ++i) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      ++*count;
    }
  }
  tcp::acceptor acceptor_;
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
};

class DirectRoute : public ServiceTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
    ASSERT_EQ(interfaceNames(), std::vector<std::string>{"lo"});
    ASSERT_EQ(setUpVethPair(), "") << "failed step";
    service_ = std::make_unique<DevService>(std::vector{sessionSpec()});
    ASSERT_TRUE(service_->running());
  }
  void TearDown() override {
    service_.reset();
    listenPermission = directListenerPermitted;
  }

  DevService& service() override { return *service_; }

  void run(std::function<asio::awaitable<void>()> body) {
    ServiceTest::run(
        [&]() -> asio::awaitable<void> {
          co_await registerKeys();
          co_await body();
        },
        60s);
  }

  // The duration of the finished "direct-connect" phase in the captured trace.
  static double directPhaseMs(const OutputCapture& output) {
    for (const std::string& line : output.lines()) {
      if (line.find(R"("phase":"direct-connect")") == std::string::npos) continue;
      std::size_t at = line.find(R"("phaseMs":)");
      if (at != std::string::npos) return std::stod(line.substr(at + 10));
    }
    return -1;
  }

  std::unique_ptr<DevService> service_;

 public:
  const ContextPtr& root() const { return root_; }
  asio::awaitable<std::string> controlCall(std::string method, const std::string& path) {
    co_return co_await control(std::move(method), path);
  }
};

TEST_F(DirectRoute, HostListensViewerDials) {
  run([&]() -> asio::awaitable<void> {
    Config host = side(true), viewer = side(false);
    RoutePlan hostPlan(host), viewerPlan(viewer);
    auto [h, v] = co_await connectBoth(hostPlan, viewerPlan);
    EXPECT_FALSE(h.err) << h.err.message();
    EXPECT_FALSE(v.err) << v.err.message();
    EXPECT_EQ(h.route, Route::Direct);
    EXPECT_EQ(v.route, Route::Direct);
    EXPECT_EQ(h.peer, publicKeyOf(kViewerSeed));
    if (!h.channel || !v.channel) co_return;
    std::string text = "over the direct route";
    std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_FALSE(co_await h.channel->send(*root_, PacketKind::Data, payload));
    Packet packet;
    EXPECT_FALSE(co_await v.channel->receive(*root_, packet));
    EXPECT_EQ(std::string(packet.payload().begin(), packet.payload().end()), text);
    h.channel->close();
    v.channel->close();
    // The host published its private addresses with the listener's port.
    std::string requests = co_await control("GET", "/_control/requests");
    EXPECT_NE(requests.find(R"(\"ip\":\"10.77.0.1\")"), std::string::npos) << requests;
    EXPECT_NE(requests.find(R"(\"ip\":\"10.77.0.2\")"), std::string::npos) << requests;
  });
}

TEST_F(DirectRoute, RelayOnlySwapsTheRoles) {
  // The host may not listen; the viewer, told "relay-only", may.
  int asked = 0;
  listenPermission = [&asked](Context&) { return ++asked > 1; };
  run([&]() -> asio::awaitable<void> {
    co_await record(R"("directStatus":"relay-only")");
    Config host = side(true), viewer = side(false);
    RoutePlan hostPlan(host), viewerPlan(viewer);
    auto [h, v] = co_await connectBoth(hostPlan, viewerPlan);
    EXPECT_FALSE(h.err) << h.err.message();
    EXPECT_EQ(h.route, Route::Direct);
    EXPECT_EQ(v.route, Route::Direct);
    if (h.channel) h.channel->close();
    if (v.channel) v.channel->close();
    EXPECT_EQ(asked, 2);
  });
}

// The viewer's list holds what must never be dialled, one address twice,
// an unreachable address, and past the publisher's limit of 8 entries more
// that must not be dialled either; the host skips the direct route, so the
// relay is where both meet.
TEST_F(DirectRoute, CandidateRulesAndLimitThenTheRelay) {
  run([&]() -> asio::awaitable<void> {
    ConnectionRecorder recorder(root_->executor(), 0);
    ConnectionRecorder lowPort(root_->executor(), 80);
    ConnectionRecorder beyond(root_->executor(), 0);
    std::string p = std::to_string(recorder.port());
    std::string list = R"([{"ip":"127.0.0.1","port":)" + p + R"(},{"ip":"169.254.0.1","port":)" + p +
                       R"(},{"ip":"::ffff:10.77.0.2","port":)" + p + R"(},{"ip":"10.77.0.2","port":80},)" +
                       R"({"ip":"8.8.8.8","port":)" + p + R"(},{"ip":"10.77.0.2","port":)" + p + "}," +
                       R"({"ip":"10.77.0.2","port":)" + p + R"(},{"ip":"10.77.0.100","port":5000},)" +
                       R"({"ip":"10.77.0.2","port":)" + std::to_string(beyond.port()) + "}";
    for (int i = 101; i < 115; ++i) list += R"(,{"ip":"10.77.0.)" + std::to_string(i) + R"(","port":5000})";
    list += "]";
    co_await record(R"("viewerSeesCandidates":)" + list);
    Config host = side(true), viewer = side(false);
    RoutePlan hostPlan(host), viewerPlan(viewer);
    host.ForceRelay = true;
    auto [h, v] = co_await connectBoth(hostPlan, viewerPlan);
    EXPECT_FALSE(v.err) << v.err.message();
    EXPECT_EQ(v.route, Route::Relay);
    EXPECT_EQ(h.route, Route::Relay);
    if (h.channel) h.channel->close();
    if (v.channel) v.channel->close();
    EXPECT_EQ(recorder.count(), 1);  // 10.77.0.2 once; loopback never
    EXPECT_EQ(lowPort.count(), 0);
    EXPECT_EQ(beyond.count(), 0);  // the ninth entry
    double phaseMs = directPhaseMs(viewerOutput_);
    EXPECT_GE(phaseMs, 290);  // the one unreachable address within the first eight costs its 300 ms
    EXPECT_LT(phaseMs, 1500);
  });
}

// The host's listener port, from the candidates it published; "" when it
// published none in time.
asio::awaitable<std::string> listenerPort(DirectRoute& test) {
  for (int i = 0; i < 100; ++i) {
    co_await sleepFor(*test.root(), 20ms);
    std::string requests = co_await test.controlCall("GET", "/_control/requests");
    std::size_t at = requests.find(R"(\"port\":)");
    if (at != std::string::npos) co_return requests.substr(at + 9, requests.find('}', at) - at - 9);
  }
  co_return "";
}

// Connects to `address`:`port` and sends `bytes` (if any); the socket.
asio::awaitable<std::unique_ptr<tcp::socket>> stranger(const asio::any_io_executor& executor, const char* address,
                                                       const std::string& port, std::string bytes = {}) {
  auto socket = std::make_unique<tcp::socket>(executor);
  auto [ec] = co_await socket->async_connect(
      tcp::endpoint(asio::ip::make_address(address), static_cast<std::uint16_t>(std::stoi(port))), kTuple);
  EXPECT_FALSE(ec) << address << ": " << ec.message();
  if (!ec && !bytes.empty()) co_await asio::async_write(*socket, asio::buffer(bytes), kTuple);
  co_return socket;
}

// How long until the listener closes `socket` (reading gives end of stream
// or a reset); 5 s at most.
asio::awaitable<Clock::duration> closedAfter(tcp::socket& socket, Clock::time_point since) {
  ContextPtr limit = Context::withTimeout(Context::background(socket.get_executor()), 5s);
  CancelOnExit release(limit);
  char byte;
  for (int i = 0; i < 8; ++i) {
    OperationGuard guard(*limit);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), guard.bind(kTuple));
    if (ec) break;
  }
  co_return Clock::now() - since;
}

// Connections that reach the host's listener and never speak, more of them
// than it holds, do not keep the real viewer out.
TEST_F(DirectRoute, SilentConnectionsDoNotBlockTheViewer) {
  run([&]() -> asio::awaitable<void> {
    Config host = side(true), viewer = side(false);
    RoutePlan hostPlan(host), viewerPlan(viewer);
    co_await control("DELETE", "/_control/requests");
    std::optional<ConnectResult> hostResult;
    asio::co_spawn(
        root_->executor(), [&]() -> asio::awaitable<void> { hostResult = co_await connectSide(true, hostPlan); },
        asio::detached);
    std::string port = co_await listenerPort(*this);
    if (port.empty()) co_return ADD_FAILURE() << "host published no candidates";
    std::vector<std::unique_ptr<tcp::socket>> silent;
    // More than the listener holds: the newest evict the oldest, and the
    // viewer evicts one of them in turn.
    for (int i = 0; i < kConnectionsHeld + kHandshakesAtOnce; ++i)
      silent.push_back(co_await stranger(root_->executor(), "10.77.0.1", port));
    auto start = Clock::now();
    ConnectResult v = co_await connectSide(false, viewerPlan);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(v.route, Route::Direct) << v.err.message();
    for (int i = 0; i < 100 && !hostResult; ++i) co_await sleepFor(*root_, 20ms);
    EXPECT_TRUE(hostResult && hostResult->route == Route::Direct);
    if (hostResult && hostResult->channel) hostResult->channel->close();
    if (v.channel) v.channel->close();
  });
}

// The listener closes what is not a client hello on a published address at
// once, and a silent connection after its first-bytes limit.
TEST_F(DirectRoute, ListenerClosesStrangers) {
  run([&]() -> asio::awaitable<void> {
    Config host = side(true);
    RoutePlan hostPlan(host);
    co_await control("DELETE", "/_control/requests");
    ContextPtr hostAttempt = Context::child(root_);
    bool hostDone = false;
    asio::co_spawn(
        root_->executor(),
        [&]() -> asio::awaitable<void> {
          ConnectResult r = co_await connect(hostAttempt, identity(true), access(true), hostPlan, hostOutput_);
          if (r.channel) r.channel->close();
          hostDone = true;
        },
        asio::detached);
    std::string port = co_await listenerPort(*this);
    if (port.empty()) co_return ADD_FAILURE() << "host published no candidates";

    struct Case {
      const char* name;
      const char* address;
      std::string bytes;
      Clock::duration atLeast, below;
    };
    const std::vector<Case> cases = {
        {"unpublished address", "127.0.0.1", "", 0ms, 200ms},
        {"not TLS", "10.77.0.1", "GET / HTTP/1.1\r\n\r\n", 0ms, 200ms},
        {"a TLS record that is no client hello", "10.77.0.1", std::string("\x17\x03\x03\x00\x10", 5), 0ms, 200ms},
        {"silent", "10.77.0.1", "", kFirstBytesLimit - 50ms, kFirstBytesLimit + 400ms},
    };
    for (const Case& c : cases) {
      auto since = Clock::now();
      std::unique_ptr<tcp::socket> socket = co_await stranger(root_->executor(), c.address, port, c.bytes);
      Clock::duration took = co_await closedAfter(*socket, since);
      EXPECT_GE(took, c.atLeast) << c.name;
      EXPECT_LT(took, c.below) << c.name;
    }
    hostAttempt->cancel();
    for (int i = 0; i < 200 && !hostDone; ++i) co_await sleepFor(*root_, 20ms);
    EXPECT_TRUE(hostDone);
  });
}

}  // namespace
}  // namespace kv::transport
