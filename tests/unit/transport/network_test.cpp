#include "transport/network.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace kv::transport {
namespace {

TEST(AddressCounts, GlobalUnicastOnly) {
  struct Case {
    const char* text;
    bool counts;
  };
  const Case cases[] = {
      {"192.168.1.20/24", true},  // private ranges count
      {"10.0.0.5/8", true},
      {"203.0.113.7/32", true},
      {"fd00::5/64", true},  // unique-local counts
      {"2001:db8::1/64", true},
      {"0.0.0.0/0", false},  // unspecified
      {"::/0", false},
      {"127.0.0.1/8", false},  // loopback
      {"127.255.0.3/8", false},
      {"::1/128", false},
      {"224.0.0.1/4", false},  // multicast
      {"239.255.255.250/32", false},
      {"ff02::1/128", false},
      {"169.254.10.1/16", false},  // link-local
      {"fe80::1/64", false},
      {"febf::1/64", false},            // still inside fe80::/10
      {"fec0::1/64", true},             // just outside it
      {"255.255.255.255/32", false},    // broadcast
      {"::ffff:127.0.0.1/128", false},  // mapped addresses follow their IPv4 form
      {"::ffff:10.1.2.3/128", true},
      {"192.168.1.20", false},  // not address/prefix
      {"192.168.1.20/33", false},
      {"fd00::5/129", false},
      {"192.168.1.20/ffff00ff", false},  // a non-prefix mask as listed
      {"192.168.1.20/-1", false},
      {"192.168.1.256/24", false},
      {"/24", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addressCounts(c.text), c.counts) << c.text;
  }
}

TEST(NetworkFingerprint, SortsEntriesAsTextAndSkipsWhatDoesNotCount) {
  std::vector<NetworkInterface> interfaces = {
      {7, true, false, {"10.0.0.5/8"}},
      {4, true, false, {"192.168.1.20/24", "fe80::1c/64"}},
      {12, true, false, {"fd00::7/64"}},
      {1, true, true, {"127.0.0.1/8", "10.9.9.9/8"}},  // loopback: never looked at
      {3, false, false, {"172.16.0.1/12"}},            // down: contributes nothing
      {9, true, false, {}},
  };
  NetworkState state = networkFingerprint(interfaces);
  EXPECT_EQ(state.key, "12:fd00::7/64|4:192.168.1.20/24|7:10.0.0.5/8");
  EXPECT_TRUE(state.ready);
}

TEST(NetworkFingerprint, OnlyLoopbackAndLinkLocalIsNotReady) {
  std::vector<NetworkInterface> interfaces = {
      {1, true, true, {"127.0.0.1/8", "::1/128"}},
      {2, true, false, {"169.254.3.4/16", "fe80::5/64"}},
  };
  EXPECT_EQ(networkFingerprint(interfaces), (NetworkState{"", false}));
  EXPECT_EQ(networkFingerprint({}), (NetworkState{"", false}));
}

TEST(AddressText, StandardForms) {
  using V6 = std::array<std::uint8_t, 16>;
  struct Case {
    V6 bytes;
    const char* text;
  };
  const Case cases[] = {
      {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, "fd00::5"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8:0:1::1"},
      // a single zero group is not shortened; the first of two equal runs is
      {{0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "1:0:1:1:1:1:1:1"},
      {{0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1}, "1::1:1:0:0:1"},
      // the longest run wins over an earlier shorter one
      {{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "1:0:0:1::1"},
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x0f, 0, 0, 0, 0}, "fe80::abcd:f:0:0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "::ffff:10.1.2.3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addressText(c.bytes), c.text) << c.text;
  }
  const std::uint8_t v4[] = {192, 168, 1, 20};
  EXPECT_EQ(addressText(v4), "192.168.1.20");
}

TEST(PrefixLength, ContiguousMasksOnly) {
  const std::uint8_t m24[] = {255, 255, 255, 0};
  const std::uint8_t m0[] = {0, 0, 0, 0};
  const std::uint8_t m32[] = {255, 255, 255, 255};
  const std::uint8_t m20[] = {255, 255, 240, 0};
  const std::uint8_t gap[] = {255, 0, 255, 0};
  const std::uint8_t holed[] = {255, 255, 0xf4, 0};
  EXPECT_EQ(prefixLength(m24), 24);
  EXPECT_EQ(prefixLength(m0), 0);
  EXPECT_EQ(prefixLength(m32), 32);
  EXPECT_EQ(prefixLength(m20), 20);
  EXPECT_EQ(prefixLength(gap), -1);
  EXPECT_EQ(prefixLength(holed), -1);
  std::array<std::uint8_t, 16> m64{};
  for (int i = 0; i < 8; ++i) m64[i] = 0xff;
  EXPECT_EQ(prefixLength(m64), 64);
}

// ---- The watcher and its readers, over a scripted snapshot ----

using namespace std::chrono_literals;
namespace asio = boost::asio;

const NetworkState stateA{"4:10.0.0.5/24", true};
const NetworkState stateB{"4:10.0.0.5/16", true};
const NetworkState stateC{"4:10.0.0.5/16|4:fd00::5/64", true};
const NetworkState offline{"", false};

// Runs `body` on a loop of its own. The body must end every task it started
// (cancel their contexts); the loop is bounded by `limit` either way.
void runLoop(asio::io_context& io, asio::awaitable<void> body, std::chrono::milliseconds limit = 5000ms) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  io.run_for(limit);
  ASSERT_TRUE(finished) << "loop did not finish within its limit";
  ASSERT_TRUE(io.stopped()) << "a task outlived the test body";
  if (failure) std::rethrow_exception(failure);
}

// A snapshot operation that answers from a script (nullopt: the listing
// fails) and repeats its last answer. At every call it records the state of
// the change queue, i.e. what the ticks before have left there.
struct ScriptedNetwork {
  explicit ScriptedNetwork(std::vector<std::optional<NetworkState>> answers) : script(std::move(answers)) {}

  std::vector<std::optional<NetworkState>> script;
  std::shared_ptr<NetworkChanges> changes;
  std::vector<std::size_t> queuedAtCall;
  std::vector<Clock::time_point> callTimes;

  NetworkSnapshot operation() {
    return [this](NetworkState* out) -> Error {
      std::size_t call = callTimes.size();
      callTimes.push_back(Clock::now());
      queuedAtCall.push_back(changes ? changes->size() : 0);
      const auto& answer = script[std::min(call, script.size() - 1)];
      if (!answer) return Error::make("interface listing failed");
      *out = *answer;
      return {};
    };
  }

  // Waits (bounded) until the watcher has taken `calls` snapshots.
  asio::awaitable<void> waitForCalls(Context& ctx, std::size_t calls) {
    for (int i = 0; i < 400 && callTimes.size() < calls; ++i) co_await sleepFor(ctx, 5ms);
    EXPECT_GE(callTimes.size(), calls);
  }
};

TEST(NetworkChanges, LatestUnreadStateWins) {
  asio::io_context io;
  ScriptedNetwork net({stateA, stateB, stateC});
  runLoop(io, [&]() -> asio::awaitable<void> {
    ContextPtr root = Context::background(io.get_executor());
    net.changes = networkChanges(root, 5ms, net.operation());
    co_await net.waitForCalls(*root, 5);
    EXPECT_EQ(net.queuedAtCall[2], 1u);  // B reported
    EXPECT_EQ(net.changes->size(), 1u);
    EXPECT_EQ(net.changes->tryPop(), stateC);  // B was replaced unread
    root->cancel();
  }());
}

TEST(NetworkChanges, FailedInitialSnapshotAdoptsTheFirstSuccessSilently) {
  asio::io_context io;
  ScriptedNetwork net({std::nullopt, stateA, std::nullopt, stateA, stateB});
  runLoop(io, [&]() -> asio::awaitable<void> {
    ContextPtr root = Context::background(io.get_executor());
    net.changes = networkChanges(root, 5ms, net.operation());
    co_await net.waitForCalls(*root, 6);
    // Calls 2..4 see nothing: A became the baseline unreported, the failure
    // kept it, and the repeated A is no change.
    EXPECT_EQ(net.queuedAtCall[2], 0u);
    EXPECT_EQ(net.queuedAtCall[3], 0u);
    EXPECT_EQ(net.queuedAtCall[4], 0u);
    EXPECT_EQ(net.queuedAtCall[5], 1u);
    EXPECT_EQ(net.changes->tryPop(), stateB);
    root->cancel();
  }());
}

TEST(NetworkChanges, LaterFailuresSkipTheTick) {
  asio::io_context io;
  ScriptedNetwork net({stateA, std::nullopt, std::nullopt, stateA, std::nullopt, offline});
  runLoop(io, [&]() -> asio::awaitable<void> {
    ContextPtr root = Context::background(io.get_executor());
    net.changes = networkChanges(root, 5ms, net.operation());
    co_await net.waitForCalls(*root, 7);
    EXPECT_EQ(net.queuedAtCall[5], 0u);  // failures between two A's report nothing
    EXPECT_EQ(net.changes->tryPop(), offline);
    root->cancel();
  }());
}

TEST(NetworkChanges, TicksOnePeriodApartAndStopWithTheContext) {
  asio::io_context io;
  ScriptedNetwork net({stateA});
  Clock::time_point started;
  runLoop(io, [&]() -> asio::awaitable<void> {
    ContextPtr root = Context::background(io.get_executor());
    started = Clock::now();
    net.changes = networkChanges(root, 40ms, net.operation());
    EXPECT_EQ(net.callTimes.size(), 1u);  // the initial snapshot is taken at once
    co_await net.waitForCalls(*root, 4);
    root->cancel();
  }());
  // runLoop returned with the loop stopped: the watcher ended with its context.
  ASSERT_GE(net.callTimes.size(), 4u);
  EXPECT_GE(net.callTimes[1] - started, 40ms);
  for (std::size_t i = 2; i < net.callTimes.size(); ++i) {
    EXPECT_GE(net.callTimes[i] - started, 40ms * static_cast<int>(i));
  }
  EXPECT_LT(net.callTimes[3] - started, 40ms * 3 + 500ms);
}

TEST(NetworkAttempt, ChangeCancelsTheAttemptBeforeItsResultIsReadable) {
  asio::io_context io;
  runLoop(io, [&]() -> asio::awaitable<void> {
    ContextPtr root = Context::background(io.get_executor());
    auto changes = std::make_shared<NetworkChanges>(1);
    NetworkAttempt attempt = networkAttempt(root, changes);
    co_await sleepFor(*root, 2ms);
    EXPECT_FALSE(attempt.context->done());

    changes->pushLatest(stateB);
    EXPECT_FALSE(co_await attempt.result->ready(*root));
    EXPECT_TRUE(attempt.context->done());
    EXPECT_TRUE(attempt.context->err().is(errCanceled));
    EXPECT_TRUE(changes->empty());  // consumed by this attempt alone
    EXPECT_FALSE(root->done());
    EXPECT_EQ(co_await attempt.finish(), stateB);
    root->cancel();
  }());
}

TEST(NetworkAttempt, ChangeWaitingAtTheStartEndsTheAttemptAtOnce) {
  asio::io_context io;
  runLoop(io, [&]() -> asio::awaitable<void> {
    ContextPtr root = Context::background(io.get_executor());
    auto changes = std::make_shared<NetworkChanges>(1);
    changes->pushLatest(offline);
    NetworkAttempt attempt = networkAttempt(root, changes);
    co_await sleepFor(*root, 2ms);
    EXPECT_TRUE(attempt.context->done());
    std::optional<NetworkState> change = co_await attempt.finish();
    EXPECT_EQ(change, offline);
    root->cancel();
  }());
}

TEST(NetworkAttempt, EndedAttemptYieldsNothingAndLeavesChangesAlone) {
  asio::io_context io;
  runLoop(io, [&]() -> asio::awaitable<void> {
    ContextPtr root = Context::background(io.get_executor());
    auto changes = std::make_shared<NetworkChanges>(1);

    NetworkAttempt stopped = networkAttempt(root, changes);
    EXPECT_EQ(co_await stopped.finish(), std::nullopt);
    changes->pushLatest(stateA);
    co_await sleepFor(*root, 2ms);
    EXPECT_EQ(changes->tryPop(), stateA);  // still there for the supervisor's wait

    // A change that arrives as the attempt ends is not taken either.
    NetworkAttempt late = networkAttempt(root, changes);
    co_await sleepFor(*root, 2ms);
    changes->pushLatest(stateB);
    late.cancel();
    std::optional<NetworkState> lateResult = co_await late.finish();
    EXPECT_EQ(lateResult, std::nullopt);
    EXPECT_EQ(changes->tryPop(), stateB);

    // The attempt also ends with its parent.
    ContextPtr run = Context::child(root);
    NetworkAttempt orphaned = networkAttempt(run, changes);
    run->cancel();
    EXPECT_TRUE(orphaned.context->done());
    EXPECT_FALSE(co_await orphaned.result->ready(*root));
    EXPECT_EQ(orphaned.result->tryPop(), std::optional<std::optional<NetworkState>>(std::in_place, std::nullopt));
    root->cancel();
  }());
}

TEST(AwaitNetwork, ReturnsAtOnceWhenReady) {
  asio::io_context io;
  runLoop(io, [&]() -> asio::awaitable<void> {
    ContextPtr root = Context::background(io.get_executor());
    NetworkChanges changes(1);
    changes.pushLatest(offline);
    EXPECT_FALSE(co_await awaitNetwork(*root, stateA, changes));
    EXPECT_EQ(changes.size(), 1u);  // a ready start consumes nothing
    root->cancel();
  }());
}

TEST(AwaitNetwork, WaitsForAReadyChange) {
  asio::io_context io;
  runLoop(io, [&]() -> asio::awaitable<void> {
    ContextPtr root = Context::background(io.get_executor());
    NetworkChanges changes(1);
    std::optional<Error> outcome;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await awaitNetwork(*root, offline, changes); },
        asio::detached);

    co_await sleepFor(*root, 5ms);
    EXPECT_FALSE(outcome.has_value());
    changes.pushLatest(NetworkState{"", false});  // a change that is still not ready
    co_await sleepFor(*root, 5ms);
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(changes.empty());
    changes.pushLatest(stateC);
    co_await sleepFor(*root, 5ms);
    EXPECT_TRUE(outcome.has_value() && !*outcome);
    root->cancel();
  }());
}

TEST(AwaitNetwork, EndsWithTheContextError) {
  asio::io_context io;
  runLoop(io, [&]() -> asio::awaitable<void> {
    ContextPtr root = Context::background(io.get_executor());
    // Taken before the limit starts, so a pause of this thread cannot make it look early.
    Clock::time_point started = Clock::now();
    ContextPtr limited = Context::withTimeout(root, 20ms);
    NetworkChanges changes(1);
    Error err = co_await awaitNetwork(*limited, offline, changes);
    EXPECT_TRUE(err.is(errDeadlineExceeded));
    EXPECT_GE(Clock::now() - started, 20ms);

    ContextPtr cancelled = Context::child(root);
    cancelled->cancel();
    changes.pushLatest(stateA);
    EXPECT_TRUE((co_await awaitNetwork(*cancelled, offline, changes)).is(errCanceled));
    EXPECT_EQ(changes.size(), 1u);
    root->cancel();
  }());
}

}  // namespace
}  // namespace kv::transport
