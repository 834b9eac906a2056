// Throughput of the relay route: 128 KiB video packets host -> viewer
// through the development service's relay on loopback, as the secure channel
// over two relay carriers, against the same relay's own ceiling in the same
// run: raw binary messages of the same size between two relay WebSockets,
// no TLS.
//
//   bench_transport_relay_bench [rounds] [MiB per run] [both|python|forwarding]
//   (default 5, 256, both)
//
// Two relays are measured: the development service's (Python, a separate
// process) and a small forwarding relay in this program (Beast, its own
// thread), because the Python relay's cost per message hides the carrier's:
// TLS writes records of at most 16 KiB, and each becomes one message.
// Each side of the session runs on an event loop and thread of its own, as
// the two transports would in their own processes. The summary gives each
// variant's best round and the median of the per-round ratios raw / secure
// (how much slower the secure carrier is). Each round also gives this
// process's CPU time per MiB and how many cores it kept busy; with the
// forwarding relay the relay's thread is counted too, so when the raw run
// already keeps every core busy, the secure run cannot be faster than the
// raw one by less than the cipher's own cost, printed first.

#include <openssl/evp.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "support/devservice_fixture.h"
#include "transport/host_output.h"
#include "transport/protocol/identity.h"
#include "transport/session/relay.h"
#include "transport/session/relay_carrier.h"
#include "transport/session/relay_dial.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace kv::transport;
using kv::transport::testing::kHostSeed;
using kv::transport::testing::kViewerSeed;
using kv::transport::testing::publicKeyOf;
using kv::transport::testing::sideAccess;
using kv::transport::testing::sideIdentity;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPacket = 128 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs `host` and `viewer` each on an event loop of its own thread, as two
// transports in two processes would, and returns when both have finished.
template <class Host, class Viewer>
void onTwoLoops(Host host, Viewer viewer) {
  auto run = [](auto body) {
    asio::io_context io;
    ContextPtr root = Context::background(io.get_executor());
    asio::co_spawn(io, body(root), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  };
  std::thread other([&] { run(viewer); });
  run(host);
  other.join();
}

// MiB/s seen by the receiver, from the first packet's arrival to the last's
// (so the connection set-up and the first packet's way are left out).
double mibPerSecond(std::size_t packets, Clock::time_point first, Clock::time_point last) {
  return static_cast<double>((packets - 1) * kPacket) / (1024.0 * 1024.0) /
         std::chrono::duration<double>(last - first).count();
}

// This process's CPU time (every thread: both sides and, for the forwarding
// relay, the relay too) and the wall clock, around one run.
struct Usage {
  double cpu = 0;
  Clock::time_point wall = Clock::now();
  static Usage now() {
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    Usage u;
    u.cpu = seconds(used.ru_utime) + seconds(used.ru_stime);
    return u;
  }
};

struct RunFigures {
  double mibPerSecond = 0;
  double cpuMsPerMiB = 0;  // this process, whole run
  double busyCores = 0;    // CPU time over wall time, whole run
};

template <class Run>
RunFigures measured(std::size_t packets, Run run) {
  const Usage before = Usage::now();
  RunFigures figures;
  figures.mibPerSecond = run();
  const Usage after = Usage::now();
  const double cpu = after.cpu - before.cpu;
  figures.cpuMsPerMiB = 1000.0 * cpu / (static_cast<double>(packets * kPacket) / (1024.0 * 1024.0));
  figures.busyCores = cpu / std::chrono::duration<double>(after.wall - before.wall).count();
  return figures;
}

// What the cipher the two ends negotiate (TLS_AES_256_GCM_SHA384) costs one
// side for one packet's records, alone: the least the secure carrier adds on
// each side, whatever else it does.
double sealMicrosecondsPerPacket() {
  std::vector<unsigned char> key(32, 0x11), iv(12, 0x22), plain(16384, 0x33), sealed(16384 + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  constexpr int kPackets = 400;
  const auto started = Clock::now();
  for (int i = 0; i < kPackets * static_cast<int>(kPacket / plain.size()); ++i) {
    // A record: a new nonce under the same key, the text, the tag.
    int n = 0;
    iv[11] = static_cast<unsigned char>(i);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count() / kPackets;
  EVP_CIPHER_CTX_free(ctx);
  return us;
}

// Raw binary messages through the relay: one carrier per side, no TLS.
double raw(const std::string& origin, std::size_t packets) {
  Clock::time_point first, last;
  onTwoLoops(
      [&](ContextPtr root) -> asio::awaitable<void> {
        RelayOpening host;
        if (Error err =
                co_await openRelay(root, root, *sideAccess(origin, true), {.deadline = Clock::now() + 5s}, &host)) {
          fail(err.message());
        }
        std::vector<std::uint8_t> out(kPacket, 0x5A);
        for (std::size_t i = 0; i < packets; ++i) {
          auto [ec, n] = co_await host.stream->async_write_some(asio::buffer(out), kAwait);
          if (ec || n != kPacket) fail("raw write");
        }
        // The viewer ends the run by closing; wait for it before leaving.
        std::uint8_t byte;
        co_await host.stream->async_read_some(asio::buffer(&byte, 1), kAwait);
        root->cancel();
      },
      [&](ContextPtr root) -> asio::awaitable<void> {
        RelayOpening viewer;
        if (Error err =
                co_await openRelay(root, root, *sideAccess(origin, false), {.deadline = Clock::now() + 5s}, &viewer)) {
          fail(err.message());
        }
        std::vector<std::uint8_t> in(kPacket);
        for (std::size_t i = 0; i < packets; ++i) {
          auto [ec, n] = co_await asio::async_read(*viewer.stream, asio::buffer(in), kAwait);
          if (ec) fail("raw read: " + ec.message());
          if (i == 0) first = Clock::now();
        }
        last = Clock::now();
        viewer.stream->close();
        root->cancel();
      });
  return mibPerSecond(packets, first, last);
}

// The secure channel over the relay carriers.
double secure(const std::string& origin, std::size_t packets) {
  Clock::time_point first, last;
  onTwoLoops(
      [&](ContextPtr root) -> asio::awaitable<void> {
        HostOutput silent(STDOUT_FILENO, {});  // no diagnostics, no leases: nothing to tell
        auto [host, route, peer, requester, err] = co_await connectRelay(
            root, *sideIdentity(true), publicKeyOf(kViewerSeed), *sideAccess(origin, true), silent, false);
        if (err) fail("secure host: " + err.message());
        // Laid out as the transport reads a video packet from the host
        // application: headroom, then the payload, sent without a copy.
        std::vector<std::uint8_t> frame(kPacketHeadroom + kPacket, 0x5A);
        for (std::size_t i = 0; i < packets; ++i) {
          if (Error sent = co_await host->sendFrame(*root, PacketKind::Video, frame)) fail("send: " + sent.message());
        }
        Packet end;
        co_await host->receive(*root, end);  // the viewer's close
        host->close();
        root->cancel();
      },
      [&](ContextPtr root) -> asio::awaitable<void> {
        HostOutput silent(STDOUT_FILENO, {});
        auto [viewer, route, peer, requester, err] = co_await connectRelay(
            root, *sideIdentity(false), publicKeyOf(kHostSeed), *sideAccess(origin, false), silent, false);
        if (err) fail("secure viewer: " + err.message());
        for (std::size_t i = 0; i < packets; ++i) {
          Packet packet;
          if (Error got = co_await viewer->receive(*root, packet)) fail("receive: " + got.message());
          if (i == 0) first = Clock::now();
        }
        last = Clock::now();
        viewer->close();
        root->cancel();
      });
  return mibPerSecond(packets, first, last);
}

// Pairs each two WebSocket connections it accepts and forwards every
// message of one to the other, in order, one at a time per direction.
class ForwardingRelay {
 public:
  ForwardingRelay() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ForwardingRelay() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  using WebSocket = boost::beast::websocket::stream<asio::ip::tcp::socket>;

  asio::awaitable<void> accept() {
    std::shared_ptr<WebSocket> waiting;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      socket.set_option(asio::ip::tcp::no_delay(true));
      auto ws = std::make_shared<WebSocket>(std::move(socket));
      ws->read_message_max(0);
      ws->auto_fragment(false);
      auto [handshake] = co_await ws->async_accept(kAwait);
      if (handshake) continue;
      if (!waiting) {
        waiting = ws;
        continue;
      }
      asio::co_spawn(io_, forward(waiting, ws), asio::detached);
      asio::co_spawn(io_, forward(ws, waiting), asio::detached);
      waiting.reset();
    }
  }

  static asio::awaitable<void> forward(std::shared_ptr<WebSocket> from, std::shared_ptr<WebSocket> to) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await from->async_read(buffer, kAwait);
      if (ec) break;
      to->binary(true);
      auto [wec, written] = co_await to->async_write(buffer.data(), kAwait);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->next_layer().close(ignored);
    from->next_layer().close(ignored);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  std::size_t packets = mib * 8;
  const std::string relays = argc > 3 ? argv[3] : "both";
  if (relays != "both" && relays != "python" && relays != "forwarding") fail("relays: both, python or forwarding");
  kv::transport::testing::fixtureFailure = fail;
  kv::transport::testing::DevService service({kv::transport::testing::sessionSpec()});
  if (!service.running()) fail("development service did not start");
  ForwardingRelay forwarding;
  const double seal = sealMicrosecondsPerPacket();
  std::printf("AES-256-GCM alone: %.1f us per 128 KiB packet and side (%.2f ms per MiB for both sides)\n", seal,
              2 * seal * 8 / 1000.0);

  for (auto [name, origin, which] : {std::tuple{"development relay (Python)", service.origin(), "python"},
                                     std::tuple{"forwarding relay (C++)", forwarding.origin(), "forwarding"}}) {
    if (relays != "both" && relays != which) continue;
    std::vector<double> raws, secures, ratios;
    for (int r = 0; r < rounds; ++r) {
      const RunFigures a = measured(packets, [&] { return raw(origin, packets); });
      const RunFigures b = measured(packets, [&] { return secure(origin, packets); });
      raws.push_back(a.mibPerSecond);
      secures.push_back(b.mibPerSecond);
      ratios.push_back(a.mibPerSecond / b.mibPerSecond);
      std::printf(
          "%s round %d: raw %.1f MiB/s, secure carrier %.1f MiB/s, raw/secure %.3f; "
          "CPU per MiB raw %.2f ms, secure %.2f ms; cores busy raw %.2f, secure %.2f\n",
          name, r + 1, a.mibPerSecond, b.mibPerSecond, a.mibPerSecond / b.mibPerSecond, a.cpuMsPerMiB, b.cpuMsPerMiB,
          a.busyCores, b.busyCores);
      std::fflush(stdout);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s best: raw %.1f MiB/s, secure carrier %.1f MiB/s; median raw/secure %.3f (%zu MiB per run)\n", name,
                *std::max_element(raws.begin(), raws.end()), *std::max_element(secures.begin(), secures.end()),
                ratios[ratios.size() / 2], mib);
  }
  return 0;
}
