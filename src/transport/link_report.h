#pragma once

// When the host application hears what the path to the peer carries, and
// what it hears ("link" messages, with "linkReports" in the configuration).
//
// The host application sets its video encoder by the report, so a report is
// due about once a second, and at once (but not within 100 ms of the last
// one) when the delivery rate has moved more than a quarter away from the
// one last reported. The rate is an average over half a second, so a step
// of the path shows in steps of a quarter as the average moves; the first
// of them brings one more report half a second later, when the average
// holds only the new rate, so that the host application has it within the
// second. A rate measured while the application sent less than the path
// takes only says that the path takes at least that much: such a reading is
// marked application-limited and waits for the next second.
//
// Application-limited: in the half second the rate is averaged over, the
// path stood idle for more than 5 % of the time because the transport had
// nothing to send. The transport says when it starts waiting for the
// application (`waiting`, with what the socket still holds, which keeps the
// path busy for a while) and when it has something again (`busy`).
//
// Loop-thread only. Time comes from the caller, so a test can drive it.

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "transport/async/clock.h"
#include "transport/async/link_figures.h"

namespace kv::transport {

struct LinkReading {
  double bitsPerSecond = 0;  // delivered towards the peer
  bool appLimited = false;
  Clock::duration minRtt{};
  Clock::duration smoothedRtt{};
  std::size_t pendingBytes = 0;  // taken from the host application and not yet written to the connection
  std::size_t socketBytes = 0;   // written and not yet acknowledged by the peer
};

class LinkReport {
 public:
  static constexpr Clock::duration kPeriod = std::chrono::seconds(1);
  // How often the caller should look (`check`): the delay of a report on a change.
  static constexpr Clock::duration kCheckPeriod = std::chrono::milliseconds(100);
  static constexpr Clock::duration kSpacingMin = std::chrono::milliseconds(100);
  static constexpr double kChange = 0.25;
  static constexpr Clock::duration kWindow = std::chrono::milliseconds(500);
  static constexpr double kIdleShare = 0.05;

  // The first report is due a second after `start`, or earlier on a rate
  // that is not application-limited.
  explicit LinkReport(Clock::time_point start) : last_(start) {}

  // Nothing to send until the application writes; the path idles once what
  // the socket holds has drained (figures.busyFor). A second call while
  // waiting changes nothing.
  void waiting(Clock::time_point now, const LinkFigures& figures);
  // Something to send again.
  void busy(Clock::time_point now);
  bool isWaiting() const { return idleFrom_.has_value(); }

  // The reading to report at `now`, or nothing when none is due.
  std::optional<LinkReading> check(Clock::time_point now, const LinkFigures& figures, std::size_t pendingBytes);

  // Share of the last window in which the path stood idle for want of data.
  double idleShare(Clock::time_point now);

 private:
  std::deque<std::pair<Clock::time_point, Clock::time_point>> idle_;  // ended idle stretches, oldest first
  std::optional<Clock::time_point> idleFrom_;                         // while waiting: when the path idles
  Clock::time_point last_;
  double lastRate_ = 0;
  std::optional<Clock::time_point> settled_;  // when the average holds only the rate after a change
};

}  // namespace kv::transport
