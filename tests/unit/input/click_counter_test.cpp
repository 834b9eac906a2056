/*
 * Feeds presses with explicit positions and times to the click counter and checks when a run goes
 * on and when it starts again at one. Time is an argument, so nothing here sleeps.
 */
#include "input/native/click_counter.h"

#include <gtest/gtest.h>

namespace kv::input {
namespace {

constexpr double kInterval = 0.5;

TEST(ClickCounter, CountsUpToThreeAtOnePointWithinTheInterval) {
  ClickCounter c;
  EXPECT_EQ(c.press(0, 10, 10, 100.0, kInterval), 1);
  EXPECT_EQ(c.clicks(), 1);  // what the release carries
  EXPECT_EQ(c.press(0, 10, 10, 100.2, kInterval), 2);
  EXPECT_EQ(c.press(0, 10, 10, 100.4, kInterval), 3);
  // A fourth quick press stays at 3 rather than going on to 4 or back to 1.
  EXPECT_EQ(c.press(0, 10, 10, 100.6, kInterval), 3);
}

TEST(ClickCounter, StartsAgainForAnotherButtonALatePressOrADistantOne) {
  // Both limits are exclusive: exactly 0.5 s or 5 points starts again. Distance is measured
  // straight, so 3 across and 3.9 down is about 4.92 and still counts.
  const struct {
    const char* what;
    int button;
    double x, y, at;
    int expected;
  } cases[] = {
      {"another button", 2, 10, 10, 100.1, 1},      {"interval passed", 0, 10, 10, 100.5, 1},
      {"5 points away", 0, 15, 10, 100.1, 1},       {"4.9 points away", 0, 10, 14.9, 100.1, 2},
      {"diagonal within 5", 0, 13, 13.9, 100.1, 2},
  };
  for (const auto& c : cases) {
    ClickCounter counter;
    ASSERT_EQ(counter.press(0, 10, 10, 100.0, kInterval), 1);
    EXPECT_EQ(counter.press(c.button, c.x, c.y, c.at, kInterval), c.expected) << c.what;
  }
}

TEST(ClickCounter, FirstPressOfARunCountsOneEvenAtTheOrigin) {
  // Position 0, 0 at time 0.1 would look like a second press if the empty state were taken for a
  // real one.
  ClickCounter c;
  EXPECT_EQ(c.press(0, 0, 0, 0.1, kInterval), 1);
}

}  // namespace
}  // namespace kv::input
