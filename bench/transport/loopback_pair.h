#pragma once

// What the transport benchmarks share: the workload (1 GiB in 128 KiB
// packets), the two identities, a loopback TCP pair whose ends run their own
// event loops on their own threads, as two transports would, and the
// reference they are measured against: a bare asio::ssl TLS 1.3 stream with
// the channel's own settings moving the same bytes.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/keys.h"
#include "transport/protocol/pinned.h"

namespace kv::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace kv::transport;
using kv::transport::testing::publicKeyOf;

inline constexpr std::size_t kPacket = 128 * 1024;
inline constexpr std::size_t kTotal = std::size_t{1} << 30;
inline constexpr std::size_t kPackets = kTotal / kPacket;
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

inline const std::string kSession = "ses_" + std::string(48, 'b');
inline const std::string kHostSeed(32, '\x01');
inline const std::string kViewerSeed(32, '\x02');

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::exit(1);
  }
}

// One side of a run: its own loop on its own thread, the socket handed in.
using Side = std::function<asio::awaitable<void>(tcp::socket)>;

// Connects the two sides over loopback and runs both to the end.
inline void runPair(const Side& sender, const Side& receiver) {
  asio::io_context sendLoop;
  asio::io_context receiveLoop;
  tcp::acceptor acceptor(receiveLoop, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket dialled(sendLoop);
  dialled.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  dialled.set_option(tcp::no_delay(true));
  accepted.set_option(tcp::no_delay(true));

  asio::co_spawn(sendLoop, sender(std::move(dialled)), asio::detached);
  asio::co_spawn(receiveLoop, receiver(std::move(accepted)), asio::detached);
  std::thread sendThread([&] { sendLoop.run_for(120s); });
  receiveLoop.run_for(120s);
  sendThread.join();
}

struct Clocked {
  std::chrono::steady_clock::time_point first{};
  std::chrono::steady_clock::time_point last{};
  std::size_t bytes = 0;
  double seconds() const { return std::chrono::duration<double>(last - first).count(); }
};

// ---- bare asio::ssl with the channel's own TLS settings ----

inline double bareTls() {
  Clocked clock;
  Side sender = [](tcp::socket socket) -> asio::awaitable<void> {
    Identity identity;
    check(!identityCertificate({reinterpret_cast<const std::uint8_t*>(kViewerSeed.data()), 32}, identity), "identity");
    PinnedCheck pinned;
    const std::string key = publicKeyOf(kHostSeed);
    std::copy(key.begin(), key.end(), pinned.expected.begin());
    std::optional<asio::ssl::context> settings;
    check(!pinnedConfig(identity, false, pinned, settings), "settings");
    asio::ssl::stream<tcp::socket> tls(std::move(socket), *settings);
    auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwait);
    check(!hs, "tls client handshake");
    std::vector<std::uint8_t> packet(kPacket, 0x5A);
    for (std::size_t i = 0; i < kPackets; ++i) {
      auto [ec, n] = co_await asio::async_write(tls, asio::buffer(packet), kAwait);
      check(!ec, "tls write");
    }
    // Wait for the receiver to hang up so nothing is cut short.
    std::uint8_t byte = 0;
    co_await tls.async_read_some(asio::buffer(&byte, 1), kAwait);
  };
  Side receiver = [&clock](tcp::socket socket) -> asio::awaitable<void> {
    Identity identity;
    check(!identityCertificate({reinterpret_cast<const std::uint8_t*>(kHostSeed.data()), 32}, identity), "identity");
    PinnedCheck pinned;
    const std::string key = publicKeyOf(kViewerSeed);
    std::copy(key.begin(), key.end(), pinned.expected.begin());
    std::optional<asio::ssl::context> settings;
    check(!pinnedConfig(identity, true, pinned, settings), "settings");
    asio::ssl::stream<tcp::socket> tls(std::move(socket), *settings);
    auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::server, kAwait);
    check(!hs, "tls server handshake");
    std::vector<std::uint8_t> packet(kPacket);
    for (std::size_t i = 0; i < kPackets; ++i) {
      auto [ec, n] = co_await asio::async_read(tls, asio::buffer(packet), kAwait);
      check(!ec, "tls read");
      if (i == 0) clock.first = std::chrono::steady_clock::now();
      clock.bytes += n;
    }
    clock.last = std::chrono::steady_clock::now();
    tls.next_layer().close();
  };
  runPair(sender, receiver);
  check(clock.bytes == kTotal, "tls bytes");
  return clock.seconds();
}

}  // namespace kv::bench
