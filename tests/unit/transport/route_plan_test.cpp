/*
 * Table-driven checks of the route plan: the state it takes from a configuration, the time limit
 * it gives a call from its recovery flag and attempt count, and the text for a route. No network
 * or event loop is involved.
 */
#include "transport/session/route_plan.h"

#include <gtest/gtest.h>

#include "transport/api.h"

namespace kv::transport {
namespace {

TEST(RoutePlan, StartsFromTheConfiguration) {
  struct Case {
    // Of the four flag pairs, just recovery without a relay preference starts with lastDirect set.
    bool recovery, preferRelay, lastDirect;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    Config cfg;
    cfg.Recovery = c.recovery;
    cfg.PreferRelay = c.preferRelay;
    RoutePlan plan(cfg);
    EXPECT_EQ(plan.recovery, c.recovery);
    EXPECT_EQ(plan.preferRelay, c.preferRelay);
    EXPECT_EQ(plan.lastDirect, c.lastDirect) << c.recovery << c.preferRelay;
    EXPECT_EQ(plan.recoveryAttempt, 0);
    EXPECT_TRUE(plan.relayPeer.peer.empty());
  }
}

TEST(RoutePlan, RecoveringCallsGetTwoSecondsExceptEveryFourthAttempt) {
  struct Case {
    bool recovery;
    // The limit goes by the count modulo four: 3 and 7 drop it, 2 keeps it, and -1 must not pass
    // for a fourth attempt.
    std::int64_t attempt;
    std::optional<Clock::duration> limit;
  } cases[] = {{true, 0, kRecoveryCallTimeout}, {true, -1, kRecoveryCallTimeout}, {true, 2, kRecoveryCallTimeout},
               {true, 3, std::nullopt},         {true, 7, std::nullopt},          {false, 0, std::nullopt}};
  for (const Case& c : cases) {
    Config cfg;
    RoutePlan plan(cfg);
    plan.recovery = c.recovery;
    plan.recoveryAttempt = c.attempt;
    EXPECT_EQ(plan.callLimit(), c.limit) << c.recovery << " " << c.attempt;
  }
}

TEST(RoutePlan, RouteNames) {
  EXPECT_EQ(routeName(Route::Direct), "direct");
  EXPECT_EQ(routeName(Route::Relay), "relay");
  EXPECT_EQ(routeName(Route::None), "");
}

}  // namespace
}  // namespace kv::transport
