// The network watcher against the real kernel. Every test moves its thread
// into a fresh network namespace of its own (it vanishes with the process on
// every way out) and only ever changes interfaces created there; the
// machine's own interfaces are never touched. Needs root (CI runs as root);
// skipped otherwise.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "support/namespace_fixture.h"
#include "transport/network.h"

extern char** environ;

namespace kv::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr auto kPeriod = 250ms;  // what the transport polls with
// Slack for a loaded machine and sanitizer builds on top of one period.
constexpr auto kTolerance = 400ms;

using testing::interfaceNames;
using testing::ip;

class NetworkNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
    // Refuse to go on unless this really is a fresh namespace.
    ASSERT_EQ(interfaceNames(), std::vector<std::string>{"lo"});
    ASSERT_TRUE(ip({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}));
  }

  static std::string entry(const char* ifname, const char* address) {
    return std::to_string(if_nametoindex(ifname)) + ":" + address;
  }

  void run(asio::awaitable<void> body) {
    asio::io_context io;
    bool finished = false;
    std::exception_ptr failure;
    root_ = Context::background(io.get_executor());
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
      finished = true;
      failure = e;
      root_->cancel();  // ends the watcher too
    });
    io.run_for(60s);
    ASSERT_TRUE(finished) << "test body did not finish in time";
    if (failure) std::rethrow_exception(failure);
  }

  // The next change, if one arrives within one period plus tolerance.
  asio::awaitable<std::optional<NetworkState>> nextChange(NetworkChanges& changes) {
    ContextPtr limit = Context::withTimeout(root_, kPeriod + kTolerance);
    CancelOnExit release(limit);
    co_await changes.ready(*limit);
    co_return changes.tryPop();
  }

  // Lets a few periods pass so that the watcher has seen the current state.
  asio::awaitable<void> settle() { co_await sleepFor(*root_, 2 * kPeriod + 100ms); }

  ContextPtr root_;
};

TEST_F(NetworkNamespace, AddressesComeAndGo) {
  run([&]() -> asio::awaitable<void> {
    NetworkState state;
    EXPECT_FALSE(currentNetwork(&state));
    EXPECT_EQ(state, (NetworkState{"", false}));

    auto changes = networkChanges(root_, kPeriod, currentNetwork);

    // Loopback and link-local addresses (the kernel adds fe80:: when the link
    // comes up) never make the network ready: no change at all.
    EXPECT_TRUE(ip({"link", "set", "lo", "up"}));
    EXPECT_TRUE(ip({"addr", "add", "169.254.7.7/16", "dev", "kv0"}));
    EXPECT_TRUE(ip({"link", "set", "kv0", "up"}));  // its peer stays down: up, not running
    co_await settle();
    EXPECT_TRUE(changes->empty());
    EXPECT_FALSE(currentNetwork(&state));
    EXPECT_FALSE(state.ready);

    // A private IPv4 address: ready within one period.
    Clock::time_point added = Clock::now();
    EXPECT_TRUE(ip({"addr", "add", "10.77.0.1/24", "dev", "kv0"}));
    std::optional<NetworkState> change = co_await nextChange(*changes);
    EXPECT_LE(Clock::now() - added, kPeriod + kTolerance);
    EXPECT_EQ(change, (NetworkState{entry("kv0", "10.77.0.1/24"), true}));

    // Only the prefix length changes: still a change.
    EXPECT_TRUE(ip({"addr", "add", "10.77.0.1/16", "dev", "kv0"}));
    EXPECT_TRUE(ip({"addr", "del", "10.77.0.1/24", "dev", "kv0"}));
    co_await settle();
    change = changes->tryPop();
    EXPECT_EQ(change, (NetworkState{entry("kv0", "10.77.0.1/16"), true}));

    // A global IPv6 address (documentation range) counts too.
    EXPECT_TRUE(ip({"-6", "addr", "add", "2001:db8:77::1/64", "dev", "kv0", "nodad"}));
    change = co_await nextChange(*changes);
    EXPECT_EQ(change, (NetworkState{entry("kv0", "10.77.0.1/16") + "|" + entry("kv0", "2001:db8:77::1/64"), true}));

    // A second interface: entries of both, sorted as text.
    EXPECT_TRUE(ip({"addr", "add", "fd00:77::2/64", "dev", "kv1", "nodad"}));
    EXPECT_TRUE(ip({"link", "set", "kv1", "up"}));
    change = co_await nextChange(*changes);
    EXPECT_NE(change.value_or(NetworkState{}).key.find(entry("kv1", "fd00:77::2/64")), std::string::npos);

    // Down: the interface contributes nothing, although it keeps its IPv4 address.
    EXPECT_TRUE(ip({"link", "set", "kv1", "down"}));
    EXPECT_TRUE(ip({"link", "set", "kv0", "down"}));
    co_await settle();
    change = changes->tryPop();
    EXPECT_EQ(change, (NetworkState{"", false}));
    std::vector<NetworkInterface> interfaces;
    EXPECT_FALSE(listInterfaces(interfaces));
    bool listed = false;
    for (const NetworkInterface& iface : interfaces) {
      for (const std::string& a : iface.addresses) listed = listed || a == "10.77.0.1/16";
    }
    EXPECT_TRUE(listed) << "the down interface should still hold its address";
  }());
}

TEST_F(NetworkNamespace, TwoChangesBetweenReadsLeaveTheNewer) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(ip({"link", "set", "kv0", "up"}));
    auto changes = networkChanges(root_, kPeriod, currentNetwork);

    EXPECT_TRUE(ip({"addr", "add", "10.78.0.1/24", "dev", "kv0"}));
    co_await settle();
    EXPECT_EQ(changes->size(), 1u);
    EXPECT_TRUE(ip({"addr", "add", "10.78.1.1/24", "dev", "kv0"}));
    co_await settle();

    EXPECT_EQ(changes->size(), 1u);
    std::optional<NetworkState> change = changes->tryPop();
    EXPECT_EQ(change, (NetworkState{entry("kv0", "10.78.0.1/24") + "|" + entry("kv0", "10.78.1.1/24"), true}));
    EXPECT_TRUE(changes->empty());
  }());
}

}  // namespace
}  // namespace kv::transport
