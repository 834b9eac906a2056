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

#include <memory>
#include <string>

#include "common/base64.h"
#include "devservice_fixture.h"
#include "namespace_fixture.h"
#include "output_capture.h"
#include "session_fixture.h"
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
    EXPECT_EQ(hostPlan.relayPeer.peer, publicKeyOf(kViewerSeed));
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
// and more unreachable addresses than the budget allows; the host skips the
// direct route, so the relay is where both meet.
TEST_F(DirectRoute, CandidateRulesAndBudgetThenTheRelay) {
  run([&]() -> asio::awaitable<void> {
    ConnectionRecorder recorder(root_->executor(), 0);
    ConnectionRecorder lowPort(root_->executor(), 80);
    std::string p = std::to_string(recorder.port());
    std::string list = R"([{"ip":"127.0.0.1","port":)" + p + R"(},{"ip":"169.254.0.1","port":)" + p +
                       R"(},{"ip":"::ffff:10.77.0.2","port":)" + p + R"(},{"ip":"10.77.0.2","port":80},)" +
                       R"({"ip":"8.8.8.8","port":)" + p + R"(},{"ip":"10.77.0.2","port":)" + p + "}," +
                       R"({"ip":"10.77.0.2","port":)" + p + "}";
    for (int i = 100; i < 115; ++i) list += R"(,{"ip":"10.77.0.)" + std::to_string(i) + R"(","port":5000})";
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
    double phaseMs = directPhaseMs(viewerOutput_);
    EXPECT_GE(phaseMs, 2900);  // ten unreachable addresses at 300 ms each fill the budget
    EXPECT_LT(phaseMs, 3400);
  });
}

// A connection that reaches the host's listener and never speaks does not
// keep the real viewer out.
TEST_F(DirectRoute, SilentConnectionDoesNotBlockTheViewer) {
  run([&]() -> asio::awaitable<void> {
    Config host = side(true), viewer = side(false);
    RoutePlan hostPlan(host), viewerPlan(viewer);
    co_await control("DELETE", "/_control/requests");
    std::optional<ConnectResult> hostResult;
    asio::co_spawn(
        root_->executor(), [&]() -> asio::awaitable<void> { hostResult = co_await connectSide(true, hostPlan); },
        asio::detached);
    // The host's listener port, from its published candidates.
    std::string port;
    for (int i = 0; i < 50 && port.empty(); ++i) {
      co_await sleepFor(*root_, 20ms);
      std::string requests = co_await control("GET", "/_control/requests");
      std::size_t at = requests.find(R"(\"port\":)");
      if (at != std::string::npos) port = requests.substr(at + 9, requests.find('}', at) - at - 9);
    }
    if (port.empty()) co_return ADD_FAILURE() << "host published no candidates";
    std::vector<std::unique_ptr<tcp::socket>> silent;
    for (int i = 0; i < kPendingHandshakesMax - 1; ++i) {
      silent.push_back(std::make_unique<tcp::socket>(root_->executor()));
      auto [ec] = co_await silent.back()->async_connect(
          tcp::endpoint(asio::ip::make_address("10.77.0.1"), static_cast<std::uint16_t>(std::stoi(port))), kTuple);
      EXPECT_FALSE(ec) << ec.message();
    }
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

}  // namespace
}  // namespace kv::transport
