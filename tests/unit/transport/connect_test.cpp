// connect on loopback: the candidate rules, the session record's decoding,
// and every path of an attempt that ends on the relay or before any route,
// against the development service.

#include "transport/session/connect.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "common/base64.h"
#include "support/devservice_fixture.h"
#include "support/session_fixture.h"
#include "transport/api.h"
#include "transport/errors.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace testing;

// The rows sit on both sides of each limit: 172.16 to 172.31 pass while 172.15 and 172.32 do not,
// and ports pass from 1024 to 65535. The port is a signed 64-bit value so that odd numbers reach
// the check unchanged; cut to 16 bits, -1 would turn into the acceptable 65535. Only the plain
// four-part form counts, so a leading zero, a short form or a mapped IPv6 address is refused.
TEST(LocalCandidate, OnlyPrivateIPv4WithHighPorts) {
  struct Case {
    const char* ip;
    std::int64_t port;
    bool dialled;
  } cases[] = {
      {"10.0.0.1", 1024, true},        {"172.16.5.4", 65535, true},
      {"172.31.255.255", 40000, true}, {"192.168.1.20", 5000, true},
      {"10.0.0.1", 1023, false},       {"10.0.0.1", 65536, false},
      {"10.0.0.1", 0, false},          {"10.0.0.1", -1, false},
      {"172.32.0.1", 5000, false},     {"172.15.0.1", 5000, false},
      {"8.8.8.8", 5000, false},        {"127.0.0.1", 5000, false},
      {"169.254.1.1", 5000, false},    {"::ffff:10.0.0.1", 5000, false},
      {"fd00::1", 5000, false},        {"010.0.0.1", 5000, false},
      {"10.0.0.1:80", 5000, false},    {"10.1", 5000, false},
      {" 10.0.0.1", 5000, false},      {"", 5000, false},
      {"localhost", 5000, false},
  };
  for (const Case& c : cases) EXPECT_EQ(localCandidate(c.ip, c.port), c.dialled) << c.ip << ":" << c.port;
  // A service answer may carry a NUL inside the text ("\u0000"): not an address.
  EXPECT_FALSE(localCandidate(std::string_view("10.0.0.1\0junk", 13), 5000));
}

TEST(ListenerCandidates, PrivateIPv4InInterfaceOrderAtMostEight) {
  std::vector<NetworkInterface> interfaces = {
      {1, true, true, {"127.0.0.1/8", "::1/128"}},
      {2, true, false, {"192.168.7.2/24", "fe80::1/64", "8.8.4.4/24", "169.254.3.3/16"}},
      {3, false, false, {"::ffff:10.9.9.9/104", "172.20.0.5/16"}},
  };
  for (int i = 0; i < 10; ++i) interfaces[2].addresses.push_back("10.1.1." + std::to_string(i) + "/24");
  std::vector<Candidate> got = listenerCandidates(interfaces, 4321);
  std::vector<std::string> ips;
  for (const Candidate& c : got) {
    ips.push_back(c.IP);
    EXPECT_EQ(c.Port, 4321);
  }
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.7.2", "10.9.9.9", "172.20.0.5", "10.1.1.0", "10.1.1.1", "10.1.1.2",
                                           "10.1.1.3", "10.1.1.4"}));
}

// Text with a NUL inside is no address, whichever form it is written in.
TEST(ListenerCandidates, EntriesWithANulInsideAreNoAddresses) {
  // The explicit lengths, 15 and 24, keep the text after the NUL. Built from the bare literal,
  // each string would end at the NUL and the test would no longer cover it.
  std::vector<NetworkInterface> interfaces = {
      {1, true, false, {std::string("10.0.0.1\0junk/8", 15), std::string("::ffff:10.0.0.2\0junk/104", 24)}},
  };
  EXPECT_TRUE(listenerCandidates(interfaces, 4321).empty());
}

TEST(Metadata, EachAnswerRefreshesTheRecordInPlace) {
  Metadata metadata;
  // Parsing is checked separately, so the returned error speaks only for decodeMetadata. The same
  // record is passed each time, which lets one answer build on the last.
  auto apply = [&metadata](std::string_view text) {
    json::Value value;
    EXPECT_TRUE(json::parse(text, &value).ok()) << text;
    return decodeMetadata(value, &metadata);
  };
  EXPECT_FALSE(apply(R"({"protocol":"native-v2","directStatus":"pending","peerId":"p","peerPublicKey":"",
                         "candidates":[{"ip":"10.0.0.1","port":5000},{"ip":"10.0.0.2","port":5001}],"host":true})"));
  // Only the key is present, spelled with a capital. It replaces the empty one, and the members
  // left out keep their earlier values.
  EXPECT_FALSE(apply(R"({"PeerPublicKey":"abc","unknown":1})"));
  EXPECT_EQ(metadata.Protocol, "native-v2");
  EXPECT_EQ(metadata.DirectStatus, "pending");
  EXPECT_EQ(metadata.PeerPublicKey, "abc");
  EXPECT_TRUE(metadata.Host);
  ASSERT_EQ(metadata.Candidates.size(), 2u);
  // A new candidates array replaces the list instead of adding to it: two entries become one.
  EXPECT_FALSE(apply(R"({"candidates":[{"ip":"10.0.0.3","port":6000}]})"));
  ASSERT_EQ(metadata.Candidates.size(), 1u);
  EXPECT_EQ(metadata.Candidates[0].IP, "10.0.0.3");

  for (const char* bad :
       {R"({"candidates":{"ip":"10.0.0.1"}})", R"({"candidates":[{"ip":10}]})", R"({"candidates":[{"port":"5000"}]})",
        R"({"candidates":[{"port":1.5}]})", R"({"host":"yes"})", R"({"peerPublicKey":7})", R"([])", R"("text")"}) {
    // An error is expected for each row. The record is not looked at afterwards, so the test does
    // not settle what a refused answer leaves in it.
    EXPECT_TRUE(apply(bad)) << bad;
  }
}

// An empty list must be written as an empty array. The whole text is compared, so member order and
// the absence of spaces are fixed too.
TEST(Metadata, CandidatesBodyIsNeverNull) {
  EXPECT_EQ(candidatesBody({}), R"({"candidates":[]})");
  EXPECT_EQ(candidatesBody({{"10.0.0.1", 5000}, {"192.168.0.2", 6000}}),
            R"({"candidates":[{"ip":"10.0.0.1","port":5000},{"ip":"192.168.0.2","port":6000}]})");
}

// One service process serves the whole suite, so what a test changes in it outlives that test.
// That is why run prepares the service again before each body.
class ConnectAttempt : public ServiceTest {
 protected:
  static void SetUpTestSuite() { service_ = std::make_unique<DevService>(std::vector{sessionSpec()}); }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    if (!service_->running()) GTEST_SKIP() << "development service unavailable";
  }
  DevService& service() override { return *service_; }

  // Hides ServiceTest::run, so each test that calls run gets the preparation: both keys
  // registered, planned route answers removed, and the record posted with no extra fields.
  void run(std::function<asio::awaitable<void>()> body) {
    ServiceTest::run(
        [&]() -> asio::awaitable<void> {
          co_await registerKeys();
          co_await control("DELETE", "/_control/routes");
          co_await control("POST", "/_control/transport", R"({"session":")" + kSessionId + R"("})");
          co_await body();
        },
        40s);
  }

  // Lives from SetUpTestSuite to TearDownTestSuite. Resetting it ends the service process and
  // waits for it.
  static inline std::unique_ptr<DevService> service_;
};

// A plan that has just seen a session over `route` with `peer` end, as the
// next attempt starts.
void afterSession(RoutePlan& plan, Route route, const std::string& peer) {
  plan.startAttempt();
  plan.connected(route, peer);
  plan.sessionEnded();
  plan.startAttempt();
}

TEST_F(ConnectAttempt, ForcedRelayPinsTheKeyFromTheRecord) {
  run([&]() -> asio::awaitable<void> {
    Config host = side(true), viewer = side(false);
    host.ForceRelay = viewer.ForceRelay = true;
    RoutePlan hostPlan(host), viewerPlan(viewer);
    auto [h, v] = co_await connectBoth(hostPlan, viewerPlan);
    EXPECT_FALSE(h.err) << h.err.message();
    EXPECT_FALSE(v.err) << v.err.message();
    EXPECT_EQ(h.route, Route::Relay);
    EXPECT_EQ(v.route, Route::Relay);
    EXPECT_EQ(h.peer, publicKeyOf(kViewerSeed));
    EXPECT_EQ(v.peer, publicKeyOf(kHostSeed));
    if (h.channel) h.channel->close();
    if (v.channel) v.channel->close();
    // Neither side offered candidates: the host opened no listener.
    std::string requests = co_await control("GET", "/_control/requests");
    EXPECT_EQ(requests.find(R"(\"ip\")"), std::string::npos);
  });
}

TEST_F(ConnectAttempt, RecordRefusalsEndBeforeAnyRoute) {
  run([&]() -> asio::awaitable<void> {
    Config viewer = side(false);
    viewer.ForceRelay = true;
    RoutePlan plan(viewer);

    co_await record(R"("protocol":"native-v3")");
    ConnectResult r = co_await connectSide(false, plan);
    EXPECT_TRUE(isTerminal(r.err)) << r.err.message();
    EXPECT_TRUE(r.err.as<StatusError>() && r.err.as<StatusError>()->code == 409);
    EXPECT_EQ(r.route, Route::None);

    co_await record(R"("wrongRole":true)");
    r = co_await connectSide(false, plan);
    EXPECT_TRUE(r.err.is(errPeerIdentityUnavailable)) << r.err.message();
    EXPECT_EQ(r.route, Route::None);

    // A terminal refusal of the first POST also closes the resume window.
    co_await record("\"protocol\":\"native-v2\"");
    afterSession(plan, Route::Direct, publicKeyOf(kHostSeed));  // the window is open
    co_await control(
        "POST", "/_control/route",
        R"({"method":"POST","path":"/v1/sessions/)" + kSessionId + R"(/transport","status":403,"times":1})");
    r = co_await connectSide(false, plan);
    EXPECT_TRUE(isTerminal(r.err)) << r.err.message();
    EXPECT_EQ(r.route, Route::None);
    EXPECT_TRUE(r.peer.empty());
    plan.failed(r.route, r.err);
    EXPECT_FALSE(plan.resumeWhenRecordFails());
  });
}

TEST_F(ConnectAttempt, PeerKeyPolling) {
  run([&]() -> asio::awaitable<void> {
    Config host = side(true), viewer = side(false);
    host.ForceRelay = viewer.ForceRelay = true;
    RoutePlan hostPlan(host), viewerPlan(viewer);
    // Present from the 15th poll on: accepted.
    co_await record(R"("keyAfterPolls":15)");
    auto [h, v] = co_await connectBoth(hostPlan, viewerPlan);
    EXPECT_FALSE(h.err) << h.err.message();
    EXPECT_FALSE(v.err) << v.err.message();
    if (h.channel) h.channel->close();
    if (v.channel) v.channel->close();

    // Still missing after 15 polls: about 3 s, then the identity is unavailable.
    co_await record(R"("keyAfterPolls":16)");
    auto start = Clock::now();
    ConnectResult r = co_await connectSide(false, viewerPlan);
    auto elapsed = Clock::now() - start;
    EXPECT_TRUE(r.err.is(errPeerIdentityUnavailable)) << r.err.message();
    EXPECT_GE(elapsed, 3s);
    EXPECT_LT(elapsed, 5s);
  });
}

TEST_F(ConnectAttempt, ResumesOverTheRelayWithoutTheRecord) {
  run([&]() -> asio::awaitable<void> {
    Config host = side(true), viewer = side(false);
    RoutePlan hostPlan(host), viewerPlan(viewer);
    afterSession(hostPlan, Route::Relay, publicKeyOf(kViewerSeed));  // resumes first
    afterSession(viewerPlan, Route::Relay, publicKeyOf(kHostSeed));
    co_await control("DELETE", "/_control/requests");
    auto [h, v] = co_await connectBoth(hostPlan, viewerPlan);
    EXPECT_FALSE(h.err) << h.err.message();
    EXPECT_EQ(h.route, Route::Relay);
    EXPECT_EQ(v.route, Route::Relay);
    if (h.channel) h.channel->close();
    if (v.channel) v.channel->close();
    std::string requests = co_await control("GET", "/_control/requests");
    EXPECT_EQ(requests.find("/transport"), std::string::npos) << requests;

    // A failing record fetch in recovery falls back to the remembered peer
    // even without PreferRelay.
    for (RoutePlan* plan : {&hostPlan, &viewerPlan}) {
      plan->startAttempt();
      plan->failed(Route::Relay, Error::make("relay refused"));  // drops the relay preference
      EXPECT_TRUE(plan->tryDirect());
      plan->startAttempt();
    }
    co_await control(
        "POST", "/_control/route",
        R"({"method":"POST","path":"/v1/sessions/)" + kSessionId + R"(/transport","status":500,"times":2})");
    auto [h2, v2] = co_await connectBoth(hostPlan, viewerPlan);
    EXPECT_FALSE(h2.err) << h2.err.message();
    EXPECT_EQ(h2.route, Route::Relay);
    EXPECT_EQ(v2.route, Route::Relay);
    if (h2.channel) h2.channel->close();
    if (v2.channel) v2.channel->close();
  });
}

}  // namespace
}  // namespace kv::transport
