// Video and data through two exchange pumps, as two transports run them: the
// host side in this process, the viewer side in a child process, connected
// over loopback TCP and secured like a session.
//
//   bench_transport_exchange_bench [rounds]      (default 3)
//
// Host side: a thread plays the host application, writing binary video
// commands (1 GiB in 128 KiB packets) into a pipe that the IPC reader reads;
// it keeps one packet outstanding and writes the next one when its
// "sent" comes back, the way a host application paces a one-slot queue.
// Viewer side: everything the exchange emits goes into a pipe that a thread
// drains and parses. Throughput counts from the first to the last video byte
// read from the viewer's pipe; both IPC ends are included.
//
// Meanwhile, from the first "sent" on, a second host thread writes a 4 KiB
// data command every 10 ms carrying the moment it was written; the viewer's drain thread notes when
// the message arrives, which gives the latency from the host application's
// write to the viewer application's read while video saturates the link.
//
// Every round also moves the same bytes over a bare asio::ssl TLS 1.3
// stream, the reference.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/base64.h"
#include "loopback_pair.h"
#include "transport/async/tcp_stream.h"
#include "transport/handshake_peer.h"
#include "transport/host_output.h"
#include "transport/ipc_reader.h"
#include "transport/session/exchange.h"

using namespace kv::bench;

namespace {

constexpr int kDataMessages = 100;
constexpr auto kDataInterval = 10ms;
constexpr std::size_t kDataSize = 4096;
constexpr int kWindow = 1;  // video packets outstanding before "sent"

std::int64_t monotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Large pipe buffers, as between two processes that stream video.
void widen(int fd) { ::fcntl(fd, F_SETPIPE_SZ, 1 << 20); }

void writeAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(n > 0, "pipe write");
    done += static_cast<std::size_t>(n);
  }
}

// Splits what one side emits into lines and binary video payloads.
class OutputParser {
 public:
  // `line` for each line, `video` for each payload byte count.
  template <class OnLine, class OnVideo>
  void drain(int fd, OnLine onLine, OnVideo onVideo) {
    std::string pending;
    std::size_t skip = 0;
    static thread_local char chunk[1 << 20];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      std::size_t at = 0;
      const auto got = static_cast<std::size_t>(n);
      while (at < got) {
        if (skip > 0) {
          const std::size_t take = std::min(skip, got - at);
          skip -= take;
          at += take;
          if (!onVideo(take)) return;
          continue;
        }
        const void* feed = std::memchr(chunk + at, '\n', got - at);
        if (feed == nullptr) {
          pending.append(chunk + at, got - at);
          break;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(feed) - chunk);
        pending.append(chunk + at, end - at);
        at = end + 1;
        static constexpr std::string_view kVideo = R"({"kind":"video","size":)";
        if (pending.compare(0, kVideo.size(), kVideo) == 0) {
          skip = std::stoul(pending.substr(kVideo.size()));
        } else if (!onLine(pending)) {
          return;
        }
        pending.clear();
      }
    }
  }
};

struct RoundResult {
  double videoSeconds = 0;
  std::vector<double> latenciesMs;
};

// ---- viewer side (child process) ----

[[noreturn]] void viewerSide(unsigned short port, int resultFd) {
  int out[2];
  check(::pipe(out) == 0, "pipe");
  // The viewer application's pipe keeps its default size: what waits in it waits
  // in front of data too. Writes block, as the exchange's did before the
  // transport drained its output on the loop.
  auto output = std::make_unique<HostOutput>(out[1], OutputFlags{.binaryIPC = true});

  asio::io_context io;
  ContextPtr root = Context::background(io.get_executor());
  std::atomic<bool> finished{false};
  RoundResult result;
  std::thread drain([&] {
    std::size_t videoBytes = 0;
    Clock::time_point first{}, last{};
    OutputParser().drain(
        out[0],
        [&](const std::string& line) {
          static constexpr std::string_view kData = R"({"kind":"data","data":")";
          if (line.compare(0, kData.size(), kData) == 0) {
            const auto arrived = monotonicNanoseconds();
            auto payload =
                kv::base64::decode(std::string_view(line).substr(kData.size(), line.size() - kData.size() - 2));
            check(payload && payload->size() == kDataSize, "data payload");
            std::int64_t written = 0;
            std::memcpy(&written, payload->data(), sizeof written);
            result.latenciesMs.push_back(static_cast<double>(arrived - written) / 1e6);
          }
          return true;
        },
        [&](std::size_t bytes) {
          if (videoBytes == 0) first = Clock::now();
          videoBytes += bytes;
          last = Clock::now();
          if (videoBytes < kTotal || result.latenciesMs.size() < kDataMessages) return true;
          result.videoSeconds = std::chrono::duration<double>(last - first).count();
          finished = true;
          asio::post(io, [&] { root->cancel(); });
          return false;
        });
  });

  IpcQueue data{kDataQueueCapacity};
  IpcQueue video{kVideoQueueCapacity};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kAwait);
        socket.set_option(tcp::no_delay(true));
        const SessionIdentity identity{kViewerSeed, kSession, false};
        auto [secure, err] = co_await handshakePeer(root, identity, publicKeyOf(kHostSeed),
                                                    tcpStream(std::move(socket)), Clock::now() + 10s);
        check(!err, "viewer handshake");
        Error ended = co_await exchange(root, secure, false, *output, data, video, "direct");
        check(finished || !ended, "viewer exchange ended early");
        secure->close();
      },
      asio::detached);
  io.run_for(120s);
  output.reset();
  ::close(out[1]);
  drain.join();
  check(finished, "viewer did not see everything");
  const auto count = static_cast<std::uint32_t>(result.latenciesMs.size());
  std::string report(reinterpret_cast<const char*>(&result.videoSeconds), sizeof(double));
  report.append(reinterpret_cast<const char*>(&count), sizeof count);
  report.append(reinterpret_cast<const char*>(result.latenciesMs.data()), count * sizeof(double));
  writeAll(resultFd, report);
  ::_exit(0);
}

// ---- host side (this process) ----

RoundResult exchangeRound() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  int results[2];
  check(::pipe(results) == 0, "pipe");
  const pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) {
    ::close(results[0]);
    acceptor.close();
    viewerSide(port, results[1]);
  }
  ::close(results[1]);

  int in[2], out[2];
  check(::pipe(in) == 0 && ::pipe(out) == 0, "pipe");
  widen(in[0]);
  auto output = std::make_unique<HostOutput>(out[1], OutputFlags{.binaryIPC = true});

  // The host application: video paced by "sent", data every 10 ms.
  std::mutex inputMu;  // one command at a time on the pipe
  std::mutex ackMu;
  std::condition_variable acked;
  int outstanding = 0;
  bool flowing = false;  // the first "sent" came back: the exchange runs
  std::thread videoWriter([&] {
    const std::string header = R"({"kind":"video","id":1,"size":)" + std::to_string(kPacket) + "}\n";
    const std::string command = header + std::string(kPacket, '\x5a');
    for (std::size_t i = 0; i < kPackets; ++i) {
      {
        std::unique_lock<std::mutex> lock(ackMu);
        check(acked.wait_for(lock, 10s, [&] { return outstanding < kWindow; }), "no sent");
        ++outstanding;
      }
      std::lock_guard<std::mutex> lock(inputMu);
      writeAll(in[1], command);
    }
  });
  std::thread dataWriter([&] {
    std::string payload(kDataSize, 'd');
    {
      // Data written before the channel is up would time the handshake.
      std::unique_lock<std::mutex> lock(ackMu);
      check(acked.wait_for(lock, 10s, [&] { return flowing; }), "no first sent");
    }
    for (int i = 0; i < kDataMessages; ++i) {
      std::this_thread::sleep_for(kDataInterval);
      std::lock_guard<std::mutex> lock(inputMu);
      const std::int64_t now = monotonicNanoseconds();
      std::memcpy(payload.data(), &now, sizeof now);
      writeAll(in[1], R"({"kind":"data","data":")" + kv::base64::encode(payload) + "\"}\n");
    }
  });
  std::thread ackReader([&] {
    OutputParser().drain(
        out[0],
        [&](const std::string& line) {
          if (line.find(R"("kind":"sent")") != std::string::npos) {
            std::lock_guard<std::mutex> lock(ackMu);
            --outstanding;
            flowing = true;
            acked.notify_all();
          }
          return true;
        },
        [](std::size_t) { return true; });
  });

  ContextPtr root = Context::background(io.get_executor());
  IpcQueue data{kDataQueueCapacity};
  IpcQueue video{kVideoQueueCapacity};
  IpcReader reader(
      io.get_executor(), std::make_shared<BufferedReader>(in[0]), true, true,
      [&](IpcCommand& cmd) {
        IpcQueue& queue = cmd.kind == CommandKind::Video ? video : data;
        check(queue.tryPush(std::move(cmd)), "queue full");
        return true;
      },
      [](const Error&) {});

  RoundResult result;
  std::thread resultReader([&] {
    std::string report;
    char chunk[65536];
    for (ssize_t n; (n = ::read(results[0], chunk, sizeof chunk)) > 0;)
      report.append(chunk, static_cast<std::size_t>(n));
    check(report.size() >= sizeof(double) + sizeof(std::uint32_t), "viewer report");
    std::memcpy(&result.videoSeconds, report.data(), sizeof(double));
    std::uint32_t count = 0;
    std::memcpy(&count, report.data() + sizeof(double), sizeof count);
    result.latenciesMs.resize(count);
    std::memcpy(result.latenciesMs.data(), report.data() + sizeof(double) + sizeof count, count * sizeof(double));
    asio::post(io, [&] { root->cancel(); });
  });

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(kAwait);
        check(!ec, "accept");
        socket.set_option(tcp::no_delay(true));
        const SessionIdentity identity{kHostSeed, kSession, true};
        auto [secure, err] = co_await handshakePeer(root, identity, publicKeyOf(kViewerSeed),
                                                    tcpStream(std::move(socket)), Clock::now() + 10s);
        check(!err, "host handshake");
        co_await exchange(root, secure, true, *output, data, video, "direct");
        secure->close();
      },
      asio::detached);
  io.run_for(120s);

  videoWriter.join();
  dataWriter.join();
  resultReader.join();
  ::waitpid(child, nullptr, 0);
  output.reset();
  ::close(out[1]);
  ackReader.join();
  ::close(in[1]);
  ::close(out[0]);
  ::close(results[0]);
  return result;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double megabytesPerSecond(double seconds) { return static_cast<double>(kTotal) / seconds / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<double> ratios;
  std::vector<double> latencies;
  double exchangeBest = 1e9;
  double tlsBest = 1e9;
  for (int round = 0; round < rounds; ++round) {
    RoundResult r = exchangeRound();
    const double tlsSeconds = bareTls();
    ratios.push_back(tlsSeconds / r.videoSeconds);
    latencies.insert(latencies.end(), r.latenciesMs.begin(), r.latenciesMs.end());
    const auto worst = std::max_element(r.latenciesMs.begin(), r.latenciesMs.end());
    std::printf(
        "round %d: exchange %.0f MB/s, bare tls %.0f MB/s (%.2fx); data p50 %.2f ms, p99 %.2f ms, worst %.2f ms "
        "(message %zu)\n",
        round + 1, megabytesPerSecond(r.videoSeconds), megabytesPerSecond(tlsSeconds), ratios.back(),
        percentile(r.latenciesMs, 0.5), percentile(r.latenciesMs, 0.99), *worst,
        static_cast<std::size_t>(worst - r.latenciesMs.begin()) + 1);
    exchangeBest = std::min(exchangeBest, r.videoSeconds);
    tlsBest = std::min(tlsBest, tlsSeconds);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "1 GiB of 128 KiB video packets, host IPC pipe -> exchange -> TLS -> exchange -> viewer IPC pipe, "
      "best of %d rounds:\n",
      rounds);
  std::printf("  exchange       %8.0f MB/s\n", megabytesPerSecond(exchangeBest));
  std::printf("  bare asio tls  %8.0f MB/s\n", megabytesPerSecond(tlsBest));
  std::printf("  exchange / bare tls: %.2fx best against best, %.2fx median of rounds\n", tlsBest / exchangeBest,
              ratios[ratios.size() / 2]);
  std::printf("4 KiB data every 10 ms during the video, host IPC write to viewer IPC read (%zu messages):\n",
              latencies.size());
  std::printf("  p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(latencies, 0.5), percentile(latencies, 0.99),
              *std::max_element(latencies.begin(), latencies.end()));
  return 0;
}
