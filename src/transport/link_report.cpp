/*
 * Records when the path stood idle and decides when a link reading is due. The stretches kept by
 * waiting and busy feed idleShare, and a reading it marks as application-limited cannot count as a
 * rate change. The spacing and rate baselines in check advance just when a reading is returned, so
 * slow drift adds up until it is reported.
 */
#include "transport/link_report.h"

#include <algorithm>
#include <cmath>

namespace kv::transport {

void LinkReport::waiting(Clock::time_point now, const LinkFigures& figures) {
  if (!idleFrom_) idleFrom_ = now + figures.busyFor;
}

void LinkReport::busy(Clock::time_point now) {
  if (!idleFrom_) return;
  // If data came before the socket drained, idleFrom_ still lies ahead and no idle stretch is
  // recorded.
  if (now > *idleFrom_) idle_.emplace_back(*idleFrom_, now);
  idleFrom_.reset();
}

double LinkReport::idleShare(Clock::time_point now) {
  const Clock::time_point from = now - kWindow;
  while (!idle_.empty() && idle_.front().second <= from) idle_.pop_front();
  Clock::duration idle{};
  auto add = [&](Clock::time_point begin, Clock::time_point end) {
    begin = std::max(begin, from);
    end = std::min(end, now);
    if (end > begin) idle += end - begin;
  };
  for (const auto& [begin, end] : idle_) add(begin, end);
  if (idleFrom_) add(*idleFrom_, now);
  return std::chrono::duration<double>(idle) / std::chrono::duration<double>(kWindow);
}

std::optional<LinkReading> LinkReport::check(Clock::time_point now, const LinkFigures& figures,
                                             std::size_t pendingBytes) {
  LinkReading reading;
  reading.bitsPerSecond = figures.deliveryRate * 8;
  reading.appLimited = idleShare(now) > kIdleShare;
  reading.minRtt = figures.minRtt;
  reading.smoothedRtt = figures.smoothedRtt;
  reading.pendingBytes = pendingBytes;
  reading.socketBytes = figures.socketBytes;

  const Clock::duration since = now - last_;
  // lastRate_ starts at 0, so the first non-zero rate that is not application-limited counts as
  // moved.
  const bool moved =
      !reading.appLimited && since >= kSpacingMin && std::abs(reading.bitsPerSecond - lastRate_) > kChange * lastRate_;
  const bool settled = settled_ && now >= *settled_;
  if (since < kPeriod && !moved && !settled) return std::nullopt;
  if (settled) {
    // The follow-up report does not arm another one, even if the rate moved again.
    settled_.reset();
  } else if (moved && !settled_) {
    settled_ = now + kWindow;
  }
  last_ = now;
  lastRate_ = reading.bitsPerSecond;
  return reading;
}

}  // namespace kv::transport
