#include "transport/link_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kStart = Clock::time_point() + 100s;

LinkFigures at(double mbit, Clock::duration busyFor = {}) {
  LinkFigures f;
  f.deliveryRate = mbit * 1e6 / 8;
  f.minRtt = 20ms;
  f.smoothedRtt = 25ms;
  f.socketBytes = 60000;
  f.busyFor = busyFor;
  return f;
}

// The caller looks every 100 ms; which looks give a report.
TEST(LinkReport, OnceASecondAndAtOnceWhenTheRateMovesByMoreThanAQuarter) {
  struct Step {
    Clock::duration when;
    double mbit;
    bool reported;
    const char* why;
  };
  const std::vector<Step> steps = {
      {100ms, 0, false, "nothing measured yet"},
      {200ms, 20, true, "a first rate is a change"},
      {300ms, 21, false, "5 % is no change"},
      {700ms, 21, true, "half a second after the change the average holds only the new rate"},
      {1600ms, 21, false, "within the second"},
      {1700ms, 21, true, "the second is over"},
      {1800ms, 10, true, "halved: at once"},
      {1850ms, 5, false, "halved again, but within 100 ms of the last report"},
      {1900ms, 5, true, "and 100 ms later"},
      {2000ms, 6.2, false, "24 % up"},
      {2100ms, 6.3, true, "26 % up"},
      {2300ms, 6.3, true, "half a second after the first change of the step"},
      {3200ms, 6.3, false, "within the second"},
      {3300ms, 6.3, true, "once a second"},
  };

  LinkReport report(kStart);
  for (const Step& s : steps) {
    std::optional<LinkReading> got = report.check(kStart + s.when, at(s.mbit), 1234);
    EXPECT_EQ(got.has_value(), s.reported) << s.why;
    if (!got) continue;
    EXPECT_NEAR(got->bitsPerSecond, s.mbit * 1e6, 1) << s.why;
    EXPECT_FALSE(got->appLimited) << s.why;
    EXPECT_EQ(got->minRtt, 20ms);
    EXPECT_EQ(got->smoothedRtt, 25ms);
    EXPECT_EQ(got->pendingBytes, 1234u);
    EXPECT_EQ(got->socketBytes, 60000u);
  }
}

// The path idles when the transport waits for the application longer than
// what the socket holds keeps it busy; more than 5 % of the last half second
// of that makes the rate application-limited.
TEST(LinkReport, IdleForWantOfDataMakesTheRateApplicationLimited) {
  struct Case {
    const char* what;
    std::vector<std::pair<Clock::duration, Clock::duration>> waits;  // from, until (zero: still waiting)
    Clock::duration busyFor;
    double idleShare;
  };
  const std::vector<Case> cases = {
      {"never waited", {}, 0ms, 0},
      {"waits the socket covers", {{1100ms, 1103ms}, {1200ms, 1203ms}, {1300ms, 1303ms}}, 4ms, 0},
      {"20 ms idle in each of three waits", {{1100ms, 1124ms}, {1200ms, 1224ms}, {1300ms, 1324ms}}, 4ms, 0.12},
      {"a wait too long ago", {{800ms, 900ms}}, 0ms, 0},
      {"a wait that began before the window", {{900ms, 1050ms}}, 0ms, 0.1},
      {"still waiting", {{1400ms, 0ms}}, 10ms, 0.18},
      {"still waiting, the socket still busy", {{1490ms, 0ms}}, 50ms, 0},
  };
  for (const Case& c : cases) {
    LinkReport report(kStart);
    for (const auto& [from, until] : c.waits) {
      report.waiting(kStart + from, at(20, c.busyFor));
      report.waiting(kStart + from + 1ms, at(20, 0ms));  // waiting already: no change
      if (until != 0ms) report.busy(kStart + until);
    }
    EXPECT_NEAR(report.idleShare(kStart + 1500ms), c.idleShare, 1e-9) << c.what;
    std::optional<LinkReading> got = report.check(kStart + 1500ms, at(20), 0);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->appLimited, c.idleShare > LinkReport::kIdleShare) << c.what;
  }
}

// A rate the application held down says nothing new about the path: it
// waits for the next second.
TEST(LinkReport, AnApplicationLimitedChangeWaitsForTheSecond) {
  LinkReport report(kStart);
  ASSERT_TRUE(report.check(kStart + 1s, at(20), 0));
  ASSERT_TRUE(report.check(kStart + 1500ms, at(20), 0));  // settled
  report.waiting(kStart + 1600ms, at(20));
  EXPECT_FALSE(report.check(kStart + 2s, at(5), 0));
  std::optional<LinkReading> got = report.check(kStart + 2500ms, at(5), 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->appLimited);
  // Busy again: the path's own rate is reported at once.
  report.busy(kStart + 2600ms);
  EXPECT_FALSE(report.check(kStart + 2700ms, at(12), 0));  // idle still in the window
  got = report.check(kStart + 3200ms, at(12), 0);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->appLimited);
}

}  // namespace
}  // namespace kv::transport
