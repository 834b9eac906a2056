#include "transport/host_output.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "support/output_capture.h"
#include "transport/diagnostics.h"
#include "transport/errors.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::OutputCapture;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

LinkReading linkReading(double bps, bool appLimited, Clock::duration minRtt, Clock::duration smoothed,
                        std::size_t pending, std::size_t socket) {
  LinkReading r;
  r.bitsPerSecond = bps;
  r.appLimited = appLimited;
  r.minRtt = minRtt;
  r.smoothedRtt = smoothed;
  r.pendingBytes = pending;
  r.socketBytes = socket;
  return r;
}

// Every kind the transport tells the host application, as it arrives.
TEST(HostOutput, EachEmitterWritesItsMessage) {
  struct Case {
    const char* name;
    std::function<void(HostOutput&)> emit;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"state", [](HostOutput& o) { o.state("reconnecting"); }, R"({"kind":"state","state":"reconnecting"})"},
      {"connected over the relay with leases", [](HostOutput& o) { o.connected("relay", true, "012345"); },
       R"({"kind":"state","state":"connected","transport":"relay","viewLease":true,"verification":"012345"})"},
      {"connected directly without leases", [](HostOutput& o) { o.connected("direct", false, "987654"); },
       R"({"kind":"state","state":"connected","transport":"direct","verification":"987654"})"},
      {"connected through a proxy", [](HostOutput& o) { o.connected("relay", true, "012345", "10.1.1.1:3128"); },
       R"({"kind":"state","state":"connected","transport":"relay","viewLease":true,"verification":"012345","proxy":"10.1.1.1:3128"})"},
      {"data", [](HostOutput& o) { o.data(bytesOf("hi")); }, R"({"kind":"data","data":"aGk="})"},
      {"sent", [](HostOutput& o) { o.sent(9007199254740991u); }, R"({"id":9007199254740991,"kind":"sent"})"},
      {"peer alive", [](HostOutput& o) { o.peerAlive(); }, R"({"kind":"trace","peerAlive":true})"},
      {"round trip", [](HostOutput& o) { o.roundTrip(12.5); }, R"({"kind":"trace","roundTripMs":12.5})"},
      {"no round trip is still one", [](HostOutput& o) { o.roundTrip(0); }, R"({"kind":"trace","roundTripMs":0})"},
      {"candidates", [](HostOutput& o) { o.candidates(3); }, R"({"kind":"trace","candidates":3})"},
      {"lease granted", [](HostOutput& o) { o.leaseGranted(7); }, R"({"id":7,"kind":"view-lease"})"},
      {"lease disabled", [](HostOutput& o) { o.leaseDisabled(); }, R"({"kind":"view-lease-disabled"})"},
      {"link", [](HostOutput& o) { o.link("direct", linkReading(19500000.7, false, 40123us, 52500us, 4096, 90000)); },
       R"({"kind":"link","transport":"direct","rateBps":19500000,"appLimited":false,"minRttMs":40.123,)"
       R"("smoothedRttMs":52.5,"pendingBytes":4096,"socketBytes":90000})"},
      {"link before anything is known: every key still there",
       [](HostOutput& o) { o.link("relay", linkReading(0, true, 0us, 0us, 0, 0)); },
       R"({"kind":"link","transport":"relay","rateBps":0,"appLimited":true,"minRttMs":0,"smoothedRttMs":0,)"
       R"("pendingBytes":0,"socketBytes":0})"},
  };
  for (const Case& c : cases) {
    OutputCapture output;
    c.emit(output);
    EXPECT_EQ(output.lines(), std::vector<std::string>{c.line}) << c.name;
  }
}

TEST(HostOutput, VideoInBinaryAndBase64Forms) {
  std::string big(786431, 'v');
  OutputCapture binary{{.binaryIPC = true}};
  binary.video("");
  binary.video("abc");
  binary.video(big);
  std::string expected =
      "{\"kind\":\"video\"}\n{\"kind\":\"video\",\"size\":3}\nabc"
      "{\"kind\":\"video\",\"size\":786431}\n" +
      big;
  EXPECT_EQ(binary.text().size(), expected.size());
  EXPECT_TRUE(binary.text() == expected);

  OutputCapture base64;
  base64.video("");
  base64.video("abc");
  EXPECT_EQ(base64.text(), "{\"kind\":\"video\"}\n{\"kind\":\"video\",\"data\":\"YWJj\"}\n");
}

double phaseMsOf(const std::string& line) {
  json::Value v;
  EXPECT_TRUE(json::parse(line, &v).ok()) << line;
  for (const auto& [key, value] : v.members) {
    double ms = -1;
    if (key == "phaseMs" && json::toDouble(value, &ms)) return ms;
  }
  ADD_FAILURE() << "no phaseMs in " << line;
  return -1;
}

TEST(HostOutputPhase, StartAndEndEvents) {
  OutputCapture out{{.diagnostics = true}};

  // The outer interval encloses the phase: taken before it starts and after it ends.
  auto started = std::chrono::steady_clock::now();
  PhaseFinisher bindKey = out.phase(phase::kBindKey);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bindKey(Error::of<StatusError>(401));
  auto elapsed = std::chrono::steady_clock::now() - started;

  PhaseFinisher policy = out.phase(phase::kDirectPolicy);
  PhaseFinisher handedOver = std::move(policy);
  policy(Error::make("moved from"));  // ignored: the phase went with the move
  handedOver({});
  handedOver(Error::make("a second call"));  // ignored: a finisher ends its phase once

  PhaseFinisher dial = out.phase(phase::kRelayDial);
  dial(Error::of<RelayReadError>(Error::of<WebSocketCloseError>(1009)));

  std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], R"({"kind":"trace","phase":"bind-key","phaseState":"start"})");
  EXPECT_EQ(lines[1].rfind(R"({"kind":"trace","phase":"bind-key","phaseState":"failed","phaseMs":)", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find(R"(,"reason":"unauthorized"})"), std::string::npos) << lines[1];
  double ms = phaseMsOf(lines[1]);
  EXPECT_GE(ms, 20.0);
  double outer = std::chrono::duration<double, std::milli>(elapsed).count();
  EXPECT_LE(ms, outer);

  EXPECT_EQ(lines[2], R"({"kind":"trace","phase":"direct-policy","phaseState":"start"})");
  // Done: "phaseMs" always present (0 included), never a "reason".
  EXPECT_EQ(lines[3].rfind(R"({"kind":"trace","phase":"direct-policy","phaseState":"done","phaseMs":)", 0), 0u)
      << lines[3];
  EXPECT_EQ(lines[3].find("reason"), std::string::npos) << lines[3];
  EXPECT_GE(phaseMsOf(lines[3]), 0.0);

  EXPECT_EQ(lines[4], R"({"kind":"trace","phase":"relay-dial","phaseState":"start"})");
  EXPECT_NE(lines[5].find(R"("phaseState":"failed")"), std::string::npos);
  EXPECT_NE(lines[5].find(R"("reason":"relay-message-too-big")"), std::string::npos);
}

TEST(HostOutputPhase, TheProxysStatusBesideItsReason) {
  OutputCapture out{{.diagnostics = true}};
  out.phase(phase::kRelayDial)(Error::of<ProxyError>(ProxyError::Kind::Refused, 403, Error::make("refused")));
  out.phase(phase::kMetadata)(Error::of<ProxyError>(ProxyError::Kind::Unreachable, 0, errClosed));
  std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find(R"(,"reason":"proxy-refused","proxyStatus":403})"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find(R"(,"reason":"proxy-unreachable"})"), std::string::npos) << lines[3];
}

TEST(HostOutputPhase, SilentWithoutDiagnostics) {
  OutputCapture out;
  PhaseFinisher exchange = out.phase(phase::kExchange);
  exchange(Error::of<ExchangeIoError>("read", errTimeout));
  PhaseFinisher wait = out.phase(phase::kRetryWait);
  wait({});
  // A finisher that was never begun does nothing either.
  PhaseFinisher unset;
  unset(errCanceled);
  EXPECT_TRUE(out.lines().empty());
}

// The two ends of a pipe; the write end goes to a HostOutput, which keeps
// its own duplicate, so the test closes its copy at once.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeWriteEnd() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Reads a descriptor to its end on a thread of its own, once started.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd) {}
  ~Drain() { join(); }
  void start() {
    thread_ = std::thread([this] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string text;

 private:
  int fd_;
  std::thread thread_;
};

// Starts a task on `io` that waits for room in the output queue and then
// sets `room`.
void awaitRoom(asio::io_context& io, HostOutput& output, Context& context, bool& room) {
  asio::co_spawn(
      io,
      [&output, &context, &room]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await output.awaitRoom(context));
        room = true;
      },
      asio::detached);
}

// Attached to a loop, a pipe nobody reads holds up neither the emitter nor the
// loop; the peer's side waits for room, and once reading resumes every
// message arrives whole and in order.
TEST(HostOutput, ASlowReaderHoldsUpOnlyWhoWaitsForRoom) {
  Pipe pipe;
  Drain reader(pipe.fds[0]);
  std::string expected;
  {
    asio::io_context io;
    HostOutput output(io.get_executor(), pipe.fds[1], {});
    pipe.closeWriteEnd();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {  // 2 MB: far beyond the pipe and the queue's limit
      const std::string text = std::to_string(i) + std::string(100000, 'p');
      output.data(bytesOf(text));
      expected += R"({"kind":"data","data":")" + base64::encode(text) + "\"}\n";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    ContextPtr context = Context::background(io.get_executor());
    bool room = false;
    awaitRoom(io, output, *context, room);
    io.run_for(200ms);
    EXPECT_FALSE(room);

    reader.start();
    for (auto until = std::chrono::steady_clock::now() + 5s; !room && std::chrono::steady_clock::now() < until;) {
      io.run_for(20ms);
    }
    EXPECT_TRUE(room);
    output.finish();  // what is still queued, written out before the session ends
  }
  reader.join();
  EXPECT_EQ(reader.text.size(), expected.size());
  EXPECT_TRUE(reader.text == expected);
}

// Messages from several tasks on the loop, each far larger than what the
// pipe takes at once, arrive whole: a message cut short by a full pipe is
// finished before the next one starts.
TEST(HostOutput, MessagesFromManyTasksNeverInterleave) {
  constexpr int kTasks = 4, kEach = 50;
  const std::string payload(100000, 'z');
  Pipe pipe;
  Drain reader(pipe.fds[0]);
  reader.start();
  {
    asio::io_context io;
    HostOutput output(io.get_executor(), pipe.fds[1], {.binaryIPC = true});
    pipe.closeWriteEnd();
    ContextPtr context = Context::background(io.get_executor());
    int finished = 0;
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              EXPECT_FALSE(co_await output.awaitRoom(*context));
              output.video(payload);
            }
            ++finished;
          },
          asio::detached);
    }
    for (auto until = std::chrono::steady_clock::now() + 10s;
         finished < kTasks && std::chrono::steady_clock::now() < until;) {
      io.run_for(20ms);
    }
    EXPECT_EQ(finished, kTasks);
    output.finish();
  }
  reader.join();
  const std::string unit = "{\"kind\":\"video\",\"size\":100000}\n" + payload;
  ASSERT_EQ(reader.text.size(), unit.size() * kTasks * kEach);
  for (std::size_t at = 0; at < reader.text.size(); at += unit.size()) {
    ASSERT_EQ(reader.text.compare(at, unit.size(), unit), 0) << at;
  }
}

// Once the host application has closed its end, messages are lost and
// nothing waits for room any more.
TEST(HostOutput, AClosedPipeLosesMessagesAndHoldsUpNobody) {
  std::signal(SIGPIPE, SIG_IGN);  // as the transport runs
  Pipe pipe;
  ::close(pipe.fds[0]);
  pipe.fds[0] = -1;
  asio::io_context io;
  HostOutput output(io.get_executor(), pipe.fds[1], {});
  const std::string text(HostOutput::kQueueMax, 'x');
  for (int i = 0; i < 4; ++i) output.data(bytesOf(text));
  ContextPtr context = Context::background(io.get_executor());
  bool room = false;
  awaitRoom(io, output, *context, room);
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(room);
}

}  // namespace
}  // namespace kv::transport
