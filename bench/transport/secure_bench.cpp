// Throughput of the secure peer channel: 1 GiB of 128 KiB video packets
// through Secure over loopback TCP, against a bare asio::ssl TLS 1.3 stream
// (same credentials, same cipher) and plain TCP moving the same bytes in the
// same run. The sender and the receiver each run their own event loop on
// their own thread, as two transports would.
//
//   bench_transport_secure_bench [rounds]      (default 5)
//
// Every round runs the three back to back. On a busy machine single rounds
// swing widely, so the summary gives each one's best round and the median of
// the per-round ratios Secure / bare TLS, which is the steadier figure.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "loopback_pair.h"
#include "transport/async/tcp_stream.h"
#include "transport/handshake_peer.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace kv::transport;

using namespace kv::bench;

namespace {

// ---- plain TCP ----

double rawTcp() {
  Clocked clock;
  Side sender = [](tcp::socket socket) -> asio::awaitable<void> {
    std::vector<std::uint8_t> packet(kPacket, 0x5A);
    for (std::size_t i = 0; i < kPackets; ++i) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(packet), kAwait);
      check(!ec, "tcp write");
    }
  };
  Side receiver = [&clock](tcp::socket socket) -> asio::awaitable<void> {
    std::vector<std::uint8_t> packet(kPacket);
    for (std::size_t i = 0; i < kPackets; ++i) {
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(packet), kAwait);
      check(!ec, "tcp read");
      if (i == 0) clock.first = std::chrono::steady_clock::now();
      clock.bytes += n;
    }
    clock.last = std::chrono::steady_clock::now();
  };
  runPair(sender, receiver);
  check(clock.bytes == kTotal, "tcp bytes");
  return clock.seconds();
}

// ---- Secure ----

double secureChannel() {
  Clocked clock;
  Side sender = [](tcp::socket socket) -> asio::awaitable<void> {
    auto background = Context::background(co_await asio::this_coro::executor);
    const SessionIdentity identity{kHostSeed, kSession, true};
    auto [secure, err] = co_await handshakePeer(background, identity, publicKeyOf(kViewerSeed),
                                                tcpStream(std::move(socket)), Clock::now() + 10s);
    check(!err, "secure host handshake");
    // Video arrives from the host application in buffers with room for the
    // frame header in front, so it is sent without a copy.
    std::vector<std::uint8_t> frame(kPacketHeadroom + kPacket, 0x5A);
    for (std::size_t i = 0; i < kPackets; ++i) {
      check(!(co_await secure->sendFrame(*background, PacketKind::Video, frame)), "secure send");
    }
    Packet last;
    co_await secure->receive(*background, last);  // until the receiver hangs up
    secure->close();
  };
  Side receiver = [&clock](tcp::socket socket) -> asio::awaitable<void> {
    auto background = Context::background(co_await asio::this_coro::executor);
    const SessionIdentity identity{kViewerSeed, kSession, false};
    auto [secure, err] = co_await handshakePeer(background, identity, publicKeyOf(kHostSeed),
                                                tcpStream(std::move(socket)), Clock::now() + 10s);
    check(!err, "secure viewer handshake");
    for (std::size_t i = 0; i < kPackets; ++i) {
      Packet packet;
      check(!(co_await secure->receive(*background, packet)), "secure receive");
      if (i == 0) clock.first = std::chrono::steady_clock::now();
      clock.bytes += packet.payload().size();
    }
    clock.last = std::chrono::steady_clock::now();
    secure->close();
  };
  runPair(sender, receiver);
  check(clock.bytes == kTotal, "secure bytes");
  return clock.seconds();
}

double megabytesPerSecond(double seconds) { return static_cast<double>(kTotal) / seconds / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  double tcpBest = 1e9;
  double tlsBest = 1e9;
  double secureBest = 1e9;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const double tcpSeconds = rawTcp();
    const double tlsSeconds = bareTls();
    const double secureSeconds = secureChannel();
    ratios.push_back(tlsSeconds / secureSeconds);
    std::printf("round %d: tcp %.0f MB/s, tls %.0f MB/s, secure %.0f MB/s (%.2fx)\n", round + 1,
                megabytesPerSecond(tcpSeconds), megabytesPerSecond(tlsSeconds), megabytesPerSecond(secureSeconds),
                ratios.back());
    tcpBest = std::min(tcpBest, tcpSeconds);
    tlsBest = std::min(tlsBest, tlsSeconds);
    secureBest = std::min(secureBest, secureSeconds);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.size() % 2 == 1 ? ratios[ratios.size() / 2]
                                               : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  std::printf("1 GiB in 128 KiB packets over loopback, best of %d rounds:\n", rounds);
  std::printf("  raw tcp        %8.0f MB/s\n", megabytesPerSecond(tcpBest));
  std::printf("  bare asio tls  %8.0f MB/s\n", megabytesPerSecond(tlsBest));
  std::printf("  Secure         %8.0f MB/s\n", megabytesPerSecond(secureBest));
  std::printf("  Secure / bare tls: %.2fx best against best, %.2fx median of rounds\n", tlsBest / secureBest, median);
  return 0;
}
