#include "transport/async/link_pacer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace kv::transport {

namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kBucketLength = 250ms;
// Shorter intervals see acknowledgements arrive in bursts, not the rate.
constexpr Clock::duration kIntervalMin = 5ms;
constexpr Clock::duration kBacklogMin = 1ms;
constexpr Clock::duration kBacklogMax = 4ms;
constexpr Clock::duration kUnsentTime = 2ms;
// Waits are short, so that a rate found higher is used soon.
constexpr Clock::duration kWaitMin = 200us;
constexpr Clock::duration kWaitMax = 5ms;
// The delivered rate is averaged over this much, from points this far apart;
// how fast the socket drains is the rate of the shortest span.
constexpr Clock::duration kAverageSpan = 500ms;
constexpr Clock::duration kAverageSpanMin = 100ms;
constexpr Clock::duration kHistoryStep = 25ms;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration fromSeconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Numbers the bucket that holds `now`: 1.3 s after the clock's epoch falls in bucket 5.
std::int64_t epochOf(Clock::time_point now) { return now.time_since_epoch() / kBucketLength; }

}  // namespace

LinkPacer::LinkPacer(int socket) : socket_(socket) {
  if (socket_ < 0) return;
  const int limit = static_cast<int>(unsentLimit_);
  ::setsockopt(socket_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

Clock::duration LinkPacer::drainDelay(std::size_t next) {
  SocketFigures figures;
  if (socket_ < 0 || !readSocketFigures(socket_, figures)) return {};
  const Clock::time_point now = Clock::now();
  const Clock::duration delay = delayAt(now, figures, next);
  // Set again only on a real change: one system call per change, not per packet.
  const std::size_t limit = unsentLimit(now);
  // Acts only below 3/4 or above 4/3 of the current limit: from 131072, a new value of 100000
  // changes nothing and 40000 is set.
  if (limit * 4 < unsentLimit_ * 3 || limit * 3 > unsentLimit_ * 4) {
    unsentLimit_ = limit;
    const int value = static_cast<int>(limit);
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
  }
  return delay;
}

bool LinkPacer::figures(LinkFigures& out) {
  SocketFigures socket;
  if (socket_ < 0 || !readSocketFigures(socket_, socket)) return false;
  out = figuresAt(Clock::now(), socket);
  return true;
}

LinkFigures LinkPacer::figuresAt(Clock::time_point now, const SocketFigures& socket) {
  observe(now, socket);
  LinkFigures out;
  out.deliveryRate = deliveredRate(kAverageSpan);
  out.minRtt = minRtt_;
  out.smoothedRtt = socket.smoothedRtt;
  out.socketBytes = socket.queued;
  // The socket drains at the highest rate of the last second, unless the
  // path has just slowed down: then at what the last 100 ms delivered.
  double drain = rate(now);
  const double recent = deliveredRate(kAverageSpanMin);
  if (recent > 0 && recent < drain) drain = recent;
  if (drain > 0) {
    out.busyFor = std::max(fromSeconds(static_cast<double>(socket.queued) / drain) - minRtt_, Clock::duration::zero());
  }
  return out;
}

void LinkPacer::observe(Clock::time_point now, const SocketFigures& figures) {
  const Clock::duration least = figures.minRtt > Clock::duration::zero()      ? figures.minRtt
                                : figures.latestRtt > Clock::duration::zero() ? figures.latestRtt
                                                                              : figures.smoothedRtt;
  if (least > Clock::duration::zero() && (minRtt_ == Clock::duration::zero() || least < minRtt_)) minRtt_ = least;
  const std::uint64_t queued = figures.queued;
  const std::uint64_t acked = written_ > queued ? written_ - queued : 0;
  sample(now, acked);
  remember(now, acked);
}

Clock::duration LinkPacer::delayAt(Clock::time_point now, const SocketFigures& figures, std::size_t next) {
  observe(now, figures);
  const std::uint64_t queued = figures.queued;
  const double perSecond = rate(now);
  if (perSecond <= 0) return {};
  const Clock::duration backlog =
      std::clamp(fromSeconds(static_cast<double>(next) / perSecond / 2), kBacklogMin, kBacklogMax);
  const double allowed = perSecond * seconds(minRtt_ + backlog);
  if (static_cast<double>(queued) <= allowed) return {};
  return std::clamp(fromSeconds((static_cast<double>(queued) - allowed) / perSecond), Clock::duration(kWaitMin),
                    Clock::duration(kWaitMax));
}

void LinkPacer::sample(Clock::time_point now, std::uint64_t acked) {
  if (!sampled_ || acked < sampleAcked_) {
    sampled_ = true;
    sampleTime_ = now;
    sampleAcked_ = acked;
    return;
  }
  const Clock::duration interval = now - sampleTime_;
  if (interval < std::max(minRtt_, kIntervalMin)) return;
  const double measured = static_cast<double>(acked - sampleAcked_) / seconds(interval);
  sampleTime_ = now;
  sampleAcked_ = acked;
  Bucket& bucket = rates_[static_cast<std::size_t>(epochOf(now)) % kBuckets];
  if (bucket.epoch != epochOf(now)) bucket = Bucket{epochOf(now), 0};
  bucket.rate = std::max(bucket.rate, measured);
}

void LinkPacer::remember(Clock::time_point now, std::uint64_t acked) {
  if (acked < latest_.acked) historySize_ = 0;  // counted afresh: the old points do not compare
  latest_ = Delivered{now, acked};
  if (historySize_ > 0) {
    const Delivered& newest = history_[(historyFirst_ + historySize_ - 1) % kHistory];
    if (now - newest.time < kHistoryStep) return;
  }
  if (historySize_ == kHistory) {
    historyFirst_ = (historyFirst_ + 1) % kHistory;
    --historySize_;
  }
  history_[(historyFirst_ + historySize_) % kHistory] = latest_;
  ++historySize_;
}

double LinkPacer::deliveredRate(Clock::duration span) const {
  // From the newest point at least the span before the latest figures, or
  // the oldest one when the history is shorter than that.
  const Delivered* from = nullptr;
  for (std::size_t i = 0; i < historySize_; ++i) {
    const Delivered& point = history_[(historyFirst_ + i) % kHistory];
    if (from == nullptr || latest_.time - point.time >= span) from = &point;
  }
  if (from == nullptr || latest_.time - from->time < kAverageSpanMin) return 0;
  return static_cast<double>(latest_.acked - from->acked) / seconds(latest_.time - from->time);
}

double LinkPacer::rate(Clock::time_point now) const {
  const std::int64_t current = epochOf(now);
  double best = 0;
  for (const Bucket& bucket : rates_) {
    if (bucket.epoch > current - static_cast<std::int64_t>(kBuckets)) best = std::max(best, bucket.rate);
  }
  return best;
}

std::size_t LinkPacer::unsentLimit(Clock::time_point now) const {
  const double perSecond = rate(now);
  if (perSecond <= 0) return kUnsentMax;
  return std::clamp(static_cast<std::size_t>(perSecond * seconds(kUnsentTime)), kUnsentMin, kUnsentMax);
}

}  // namespace kv::transport
