#pragma once

// Keeps one TCP connection's sender no faster than its path drains.
//
// The host application writes its next video packet as soon as the last one
// is reported sent. Were "sent" to mean "in the kernel", the application
// would fill the socket's buffer, the congestion window and, under a
// loss-based congestion control, the queue of the slowest router on the
// path; every later packet and every data message would wait behind all of
// it. So the sender asks `drainDelay` before it reports a packet sent: the
// report waits until what this side has written and the peer has not yet
// acknowledged is down to the path's bandwidth-delay product plus a short
// backlog (half the next packet's time on the link, 1 to 4 ms). The link
// stays busy while the application turns round, and its queue stays short.
//
// The figures are the socket's own (socket_figures.h). The delivery rate is
// measured here, from the bytes acknowledged (written minus still queued)
// over intervals of at least a round trip, and is the highest of the last
// second: an interval in which the application was idle can only show less.
// The round trip is the least the kernel has seen (or, where it keeps none,
// the least of its latest samples seen here, else of its smoothed ones).
// Until a rate is known nothing waits. The kernel's unsent limit
// (TCP_NOTSENT_LOWAT) follows the rate too: about two milliseconds of the
// link, from 16 to 128 KiB. On Linux a write then stops taking bytes once
// that much waits to be sent; on macOS the limit only decides when the
// socket reports itself writable, and a write still takes what the send
// buffer has room for, so there the pacing above is what keeps the queue
// short.
//
// For the host application the pacer also keeps the bytes acknowledged over
// the last second, a point every 25 ms or more, and reports the average rate
// over the last half second (`figures`): the highest of short intervals
// suits pacing, which must not starve the link, but overstates what the path
// carries on average by the burstiness of acknowledgements.
//
// Loop-thread only, like the socket it watches.

#include <array>
#include <cstddef>
#include <cstdint>

#include "transport/async/clock.h"
#include "transport/async/link_figures.h"
#include "transport/async/socket_figures.h"

namespace kv::transport {

class LinkPacer {
 public:
  static constexpr std::size_t kUnsentMin = 16 * 1024;
  static constexpr std::size_t kUnsentMax = 128 * 1024;

  // `socket` is borrowed; -1 watches nothing (every delay is zero).
  explicit LinkPacer(int socket);

  // Counts bytes the socket took.
  void wrote(std::size_t bytes) { written_ += bytes; }
  // How long until `next` more bytes may be written without queueing in the
  // path; zero when they may now. Also adjusts the socket's unsent limit.
  Clock::duration drainDelay(std::size_t next);

  // The same from given figures at `now`, without touching the socket.
  Clock::duration delayAt(Clock::time_point now, const SocketFigures& figures, std::size_t next);
  // Bytes per second, the highest of the last second; 0 when unknown.
  double rate(Clock::time_point now) const;
  // Bytes per second acknowledged over the last `span` (or a little more,
  // or since the first figures if that is shorter but at least 100 ms); 0
  // when unknown. The host application hears the last half second's.
  double deliveredRate(Clock::duration span) const;

  // The path's figures, read from the socket now; false when it cannot tell.
  bool figures(LinkFigures& out);
  // The same from given socket figures at `now`.
  LinkFigures figuresAt(Clock::time_point now, const SocketFigures& socket);
  // The unsent limit the rate calls for.
  std::size_t unsentLimit(Clock::time_point now) const;

 private:
  static constexpr std::size_t kBuckets = 4;  // of 250 ms each
  struct Bucket {
    std::int64_t epoch = -1;
    double rate = 0;
  };

  static constexpr std::size_t kHistory = 48;  // points 25 ms or more apart: over a second
  struct Delivered {
    Clock::time_point time{};
    std::uint64_t acked = 0;
  };

  void observe(Clock::time_point now, const SocketFigures& figures);
  void sample(Clock::time_point now, std::uint64_t acked);
  void remember(Clock::time_point now, std::uint64_t acked);

  int socket_;
  std::uint64_t written_ = 0;
  std::size_t unsentLimit_ = kUnsentMax;
  Clock::duration minRtt_{};
  bool sampled_ = false;
  Clock::time_point sampleTime_{};
  std::uint64_t sampleAcked_ = 0;
  std::array<Bucket, kBuckets> rates_{};
  // The latest acknowledged count, and older ones oldest first in a ring.
  Delivered latest_{};
  std::array<Delivered, kHistory> history_{};
  std::size_t historyFirst_ = 0;
  std::size_t historySize_ = 0;
};

}  // namespace kv::transport
