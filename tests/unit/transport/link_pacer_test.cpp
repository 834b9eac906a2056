#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "transport/async/link_pacer.h"
#include "transport/async/socket_figures.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 2.5e6;  // 20 Mbit/s, in bytes per second
constexpr std::size_t kPacket = 32 * 1024;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

SocketFigures figures(std::size_t queued, Clock::duration minRtt, Clock::duration smoothed = {}) {
  SocketFigures f;
  f.queued = queued;
  f.minRtt = minRtt;
  f.smoothedRtt = smoothed > Clock::duration::zero() ? smoothed : minRtt;
  return f;
}

// A pacer that has seen kRate delivered over one 50 ms interval with a 40 ms
// round trip, `queued` bytes still waiting at the end of it.
struct Measured {
  LinkPacer pacer{-1};
  Clock::time_point now = Clock::time_point() + 10s;

  explicit Measured(Clock::duration minRtt = 40ms) {
    pacer.wrote(1000000);
    EXPECT_EQ(pacer.delayAt(now, figures(1000000, minRtt), kPacket), Clock::duration::zero());
    now += 50ms;
    // 125,000 bytes acknowledged in 50 ms.
    pacer.delayAt(now, figures(1000000 - 125000, minRtt), kPacket);
    EXPECT_NEAR(pacer.rate(now), kRate, 1);
  }
};

TEST(LinkPacer, WaitsUntilWhatIsQueuedIsDownToTheBandwidthDelayProductAndAShortBacklog) {
  // 40 ms at 2.5 MB/s is 100,000 bytes in flight; the backlog is half the
  // next packet's time on the link, from 1 to 4 ms.
  struct Case {
    const char* what;
    std::size_t queued;
    std::size_t next;
    Clock::duration want;
  };
  const std::vector<Case> cases = {
      {"within the product", 100000, kPacket, 0ms},
      {"within product and backlog (4 ms for a 32 KiB packet)", 110000, kPacket, 0ms},
      {"5,000 bytes too many: 2 ms", 115000, kPacket, 2ms},
      {"a small packet has a 1 ms backlog", 105000, 4096, 1ms},
      {"a trifle over: the shortest wait", 110100, kPacket, 200us},
      {"far over: looked at again within 5 ms", 1000000, kPacket, 5ms},
  };
  for (const Case& c : cases) {
    Measured m;
    const Clock::duration got = m.pacer.delayAt(m.now + 1ms, figures(c.queued, 40ms), c.next);
    EXPECT_NEAR(micros(got), micros(c.want), 20) << c.what;
  }
}

TEST(LinkPacer, NothingWaitsUntilARateIsKnownOrAfterItGrewOld) {
  LinkPacer pacer(-1);
  const Clock::time_point start = Clock::time_point() + 10s;
  pacer.wrote(4000000);
  EXPECT_EQ(pacer.delayAt(start, figures(4000000, 40ms), kPacket), Clock::duration::zero());
  EXPECT_EQ(pacer.unsentLimit(start), LinkPacer::kUnsentMax);

  Measured m;
  EXPECT_GT(m.pacer.delayAt(m.now + 1ms, figures(500000, 40ms), kPacket), Clock::duration::zero());
  // An idle stretch (nothing acknowledged for 300 ms) shows a lower rate,
  // which does not replace the one measured.
  m.pacer.delayAt(m.now + 300ms, figures(875000, 40ms), kPacket);
  EXPECT_NEAR(m.pacer.rate(m.now + 300ms), kRate, 1);
  // After more than a second the measurement is forgotten.
  EXPECT_EQ(m.pacer.rate(m.now + 1500ms), 0);
  EXPECT_EQ(m.pacer.delayAt(m.now + 1500ms, figures(875000, 40ms), kPacket), Clock::duration::zero());
}

TEST(LinkPacer, WithoutTheKernelsLeastRoundTripTheLeastSmoothedOneSeenServes) {
  // As on a platform that keeps no least round trip: minRtt stays zero.
  Measured m(0ms);
  m.pacer.delayAt(m.now + 1ms, figures(0, 0ms, 60ms), kPacket);
  m.pacer.delayAt(m.now + 2ms, figures(0, 0ms, 40ms), kPacket);
  m.pacer.delayAt(m.now + 3ms, figures(0, 0ms, 70ms), kPacket);
  // 40 ms + 4 ms backlog at 2.5 MB/s = 110,000 bytes; 5,000 more wait 2 ms.
  const Clock::duration got = m.pacer.delayAt(m.now + 4ms, figures(115000, 0ms, 70ms), kPacket);
  EXPECT_NEAR(micros(got), 2000, 20);
}

TEST(LinkPacer, WithoutTheKernelsLeastRoundTripTheLeastLatestSampleServes) {
  // As on a platform that gives the latest sample but keeps no least one:
  // the smoothed round trip lags well above the samples.
  Measured m(0ms);
  for (Clock::duration latest : {60ms, 40ms, 70ms}) {
    SocketFigures f = figures(0, 0ms, 90ms);
    f.latestRtt = latest;
    m.pacer.delayAt(m.now + 1ms, f, kPacket);
  }
  // 40 ms + 4 ms backlog at 2.5 MB/s = 110,000 bytes; 5,000 more wait 2 ms.
  SocketFigures f = figures(115000, 0ms, 90ms);
  f.latestRtt = 70ms;
  EXPECT_NEAR(micros(m.pacer.delayAt(m.now + 4ms, f, kPacket)), 2000, 20);
}

TEST(LinkPacer, TheUnsentLimitIsAboutTwoMillisecondsOfTheLinkWithinItsBounds) {
  struct Case {
    double rate;
    std::size_t want;
  };
  for (const Case& c :
       std::vector<Case>{{2.5e6, LinkPacer::kUnsentMin}, {12.5e6, 25000}, {2e9, LinkPacer::kUnsentMax}}) {
    LinkPacer pacer(-1);
    const Clock::time_point start = Clock::time_point() + 10s;
    pacer.wrote(100000000);
    pacer.delayAt(start, figures(100000000, 1ms), kPacket);
    pacer.delayAt(start + 100ms, figures(100000000 - static_cast<std::size_t>(c.rate / 10), 1ms), kPacket);
    EXPECT_NEAR(static_cast<double>(pacer.unsentLimit(start + 100ms)), static_cast<double>(c.want), 2) << c.rate;
  }
}

// The host application hears the average over the last half second: a step
// in the path's rate shows in full once the half second has passed.
TEST(LinkPacer, TheDeliveredRateIsTheAverageOverTheLastHalfSecond) {
  LinkPacer pacer(-1);
  const Clock::time_point start = Clock::time_point() + 10s;
  pacer.wrote(10000000);
  std::size_t queued = 10000000;
  auto step = [&](Clock::duration at, double rate) {
    queued -= static_cast<std::size_t>(rate / 100);  // over the last 10 ms
    return pacer.figuresAt(start + at, figures(queued, 20ms, 25ms));
  };
  LinkFigures got = pacer.figuresAt(start, figures(queued, 20ms, 25ms));
  EXPECT_EQ(got.deliveryRate, 0);
  for (auto at = 10ms; at <= 50ms; at += 10ms) got = step(at, kRate);
  EXPECT_EQ(got.deliveryRate, 0) << "not yet 100 ms of figures";
  for (auto at = 60ms; at <= 200ms; at += 10ms) got = step(at, kRate);
  EXPECT_NEAR(got.deliveryRate, kRate, 1) << "over the 200 ms there are";
  for (auto at = 210ms; at <= 700ms; at += 10ms) got = step(at, kRate);
  EXPECT_NEAR(got.deliveryRate, kRate, 1);
  for (auto at = 710ms; at <= 950ms; at += 10ms) got = step(at, kRate / 2);
  EXPECT_GT(got.deliveryRate, kRate / 2 * 1.2) << "half the window still at the old rate";
  EXPECT_LT(got.deliveryRate, kRate * 0.8);
  for (auto at = 960ms; at <= 1250ms; at += 10ms) got = step(at, kRate / 2);
  EXPECT_NEAR(got.deliveryRate, kRate / 2, 1);
  EXPECT_EQ(got.minRtt, 20ms);
  EXPECT_EQ(got.smoothedRtt, 25ms);
  EXPECT_EQ(got.socketBytes, queued);
}

// What the socket holds beyond one bandwidth-delay product keeps the path
// busy at the highest rate measured lately.
TEST(LinkPacer, FiguresTellHowLongWhatTheSocketHoldsKeepsThePathBusy) {
  Measured m(20ms);  // 2.5 MB/s, 20 ms: 50,000 bytes in flight
  struct Case {
    std::size_t queued;
    Clock::duration busy;
  };
  for (const Case& c : std::vector<Case>{{0, 0ms}, {50000, 0ms}, {100000, 20ms}, {300000, 100ms}}) {
    const LinkFigures got = m.pacer.figuresAt(m.now + 1ms, figures(c.queued, 20ms));
    EXPECT_NEAR(micros(got.busyFor), micros(c.busy), 1) << c.queued;
  }
  LinkPacer unknown(-1);
  EXPECT_EQ(unknown.figuresAt(m.now, figures(300000, 20ms)).busyFor, Clock::duration::zero());

  // A path that has just slowed to half drains at what it delivers now, not
  // at the highest rate of the last second.
  LinkPacer slowed(-1);
  slowed.wrote(1825000);
  std::size_t queued = 1825000;
  Clock::time_point now = Clock::time_point() + 10s;
  LinkFigures got;
  for (int i = 0; i < 61; ++i, now += 10ms) got = slowed.figuresAt(now, figures(queued -= 25000, 20ms));
  for (int i = 0; i < 16; ++i, now += 10ms) got = slowed.figuresAt(now, figures(queued -= 12500, 20ms));
  ASSERT_EQ(queued, 100000u);
  EXPECT_NEAR(slowed.rate(now), kRate, 1);
  EXPECT_NEAR(micros(got.busyFor), 60000, 1500);  // 100,000 bytes at 1.25 MB/s is 80 ms, less 20 ms in flight
}

// The platform's figures of a real connection: bytes the peer has not read
// stay queued; once it reads them, the queue empties.
TEST(SocketFigures, ShowWhatThePeerHasNotAcknowledged) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket sender(io);
  sender.connect(acceptor.local_endpoint());
  tcp::socket receiver = acceptor.accept();
  // A small receive buffer, so that the sender's queue holds most of it.
  receiver.set_option(asio::socket_base::receive_buffer_size(16384));
  sender.non_blocking(true);

  std::vector<char> chunk(65536, 'x');
  std::size_t written = 0;
  for (int i = 0; i < 64; ++i) {
    boost::system::error_code ec;
    written += sender.write_some(asio::buffer(chunk), ec);
    if (ec) break;
  }
  ASSERT_GT(written, 0u);
  SocketFigures held;
  ASSERT_TRUE(readSocketFigures(sender.native_handle(), held));
  EXPECT_GT(held.queued, 0u);
  EXPECT_LE(held.queued, written);

  std::size_t read = 0;
  std::vector<char> sink(1 << 20);
  SocketFigures drained;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    boost::system::error_code ec;
    receiver.non_blocking(true);
    read += receiver.read_some(asio::buffer(sink), ec);
    ASSERT_TRUE(readSocketFigures(sender.native_handle(), drained));
    if (read == written && drained.queued == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(read, written);
  EXPECT_EQ(drained.queued, 0u);
}

}  // namespace
}  // namespace kv::transport
