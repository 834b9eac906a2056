/*
 * Drives `exchange` against a scripted peer in one process and checks what goes over the
 * connection, what reaches the host application's output, and how and when it returns. `connect`
 * shakes hands on both ends, `start` spawns the exchange on `io`, and nothing moves after that
 * until the test turns the loop through `runUntil`, `runFor` or `runTask`. Tests feed the `data`
 * and `video` queues, act as the peer with `peerReceives` and `peerSends`, and judge by the
 * captured lines, `result` and `returnedAt`. `sink` and `route` must be set before `start`. A test
 * that runs several exchanges replaces `ends` and `attempt` and clears `finished` before each one.
 */
#include "transport/session/exchange.h"
#include "support/keys.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "https_test_server.h"
#include "support/output_capture.h"
#include "transport/api.h"
#include "transport/async/tcp_stream.h"
#include "transport/diagnostics.h"
#include "transport/http_client.h"
#include "transport/http_trust.h"
#include "transport/protocol/pinned.h"
#include "transport/protocol/tls_connection.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::publicKeyOf;
using Bytes = std::vector<std::uint8_t>;
using testing::OutputCapture;

// Errors come back as the first element of a tuple instead of being thrown, so call sites unpack
// them with `auto [ec] = co_await ...`.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

const std::string kSession = "ses_" + std::string(48, 'x');
// The seeds differ so that host and viewer have separate identities, and each side can be given
// the other's public key to expect.
const std::string kHostSeed(32, '\x41');
const std::string kViewerSeed(32, '\x42');

// A view without a copy: the text has to outlive every use of the span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wall clock, not the steady `Clock` used for limits, because ping and pong payloads carry
// wall-clock times.
std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Big-endian, as in a ping payload: byte 0 takes the top 8 bits (shift 56), byte 7 the lowest
// (shift 0), so the value 0x0102 ends in 01 02. A size of 7 cuts off the lowest byte, and bytes
// past the eighth stay zero, which gives the pong test its wrong lengths.
Bytes stampBytes(std::int64_t nanoseconds, std::size_t size = 8) {
  Bytes bytes(size, 0);
  auto value = static_cast<std::uint64_t>(nanoseconds);
  for (std::size_t i = 0; i < 8 && i < size; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return bytes;
}

// Builds a queue entry as the exchange expects it: `kPacketHeadroom` bytes are left free in front,
// and the `size` bytes of payload start after them. Any kind other than "video" is queued as data.
IpcCommand command(const char* kind, std::uint64_t id, std::size_t size, char fill) {
  IpcCommand cmd;
  cmd.kind = std::string_view(kind) == "video" ? CommandKind::Video : CommandKind::Data;
  cmd.command.Kind = kind;
  cmd.command.ID = id;
  cmd.packet = FrameBuffer(kPacketHeadroom + size);
  std::memset(cmd.packet.data() + kPacketHeadroom, fill, size);
  return cmd;
}

// Passes everything to the stream it wraps, and reports a link that has not
// drained yet while `draining` holds.
class SlowLinkStream final : public StreamImpl {
 public:
  SlowLinkStream(AnyStream inner, std::shared_ptr<bool> draining)
      : inner_(std::move(inner)), draining_(std::move(draining)) {}
  void readSome(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    // The slot arrives separately from the handler, so it is bound to it again here; otherwise
    // cancelling a read would not reach the inner stream.
    inner_.async_read_some(buffer, asio::bind_cancellation_slot(slot, std::move(handler)));
  }
  void writeSome(asio::const_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    inner_.async_write_some(buffer, asio::bind_cancellation_slot(slot, std::move(handler)));
  }
  void close() override { inner_.close(); }
  bool isOpen() const override { return inner_.is_open(); }
  std::string localAddress() const override { return inner_.localAddress(); }
  std::string remoteAddress() const override { return inner_.remoteAddress(); }
  // A nonzero delay means the link still holds bytes. The flag is read afresh on each call, so a
  // test can flip it while the exchange is running.
  Clock::duration drainDelay(std::size_t) override { return *draining_ ? 2ms : Clock::duration::zero(); }

 private:
  AnyStream inner_;
  std::shared_ptr<bool> draining_;
};

// One side runs `exchange`; the test plays the peer on the other end of a
// loopback TCP connection, either through its own Secure or, for malformed
// traffic, directly on the TLS connection.
class ExchangeTest : public ::testing::Test {
 protected:
  // `connect` fills either `peer` or the pair `rawPeer` and `rawChannel`, depending on its
  // `rawPeer` argument.
  struct Ends {
    SecurePtr local;                         // runs the exchange
    SecurePtr peer;                          // scripted, when secure
    std::shared_ptr<TlsConnection> rawPeer;  // scripted below the packet layer
    std::optional<AnyStream> rawChannel;
  };

  // Over loopback TCP, or over the synchronous in-memory pipe (a write ends
  // only when the other side has read it all).
  std::pair<AnyStream, AnyStream> carrier(bool pipe) {
    if (pipe) return makePipe(io.get_executor());
    // Port 0 lets the system pick a free port. The blocking connect returns once the listening
    // socket has queued the connection, so a single thread can connect first and accept
    // afterwards.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket dialled(io);
    dialled.connect(acceptor.local_endpoint());
    return {tcpStream(acceptor.accept()), tcpStream(std::move(dialled))};
  }

  // With `draining`, the local side's link reports what it holds.
  void connect(bool localIsHost, bool rawPeer = false, bool pipe = false, std::shared_ptr<bool> draining = nullptr) {
    auto [hostEnd, viewerEnd] = carrier(pipe);
    if (draining) {
      // Only the local end is wrapped, in place, so the code below picks its ends the same way
      // with or without the slow link.
      AnyStream& wrapped = localIsHost ? hostEnd : viewerEnd;
      wrapped = AnyStream(io.get_executor(), std::make_shared<SlowLinkStream>(std::move(wrapped), draining));
    }
    AnyStream& localEnd = localIsHost ? hostEnd : viewerEnd;
    AnyStream& peerEnd = localIsHost ? viewerEnd : hostEnd;
    const std::string& localSeed = localIsHost ? kHostSeed : kViewerSeed;
    const std::string& peerSeed = localIsHost ? kViewerSeed : kHostSeed;
    hostSide = localIsHost;

    // Each handshake waits for the other side, so both run as coroutines on the same loop. They
    // use this function's locals by reference, so the loop below keeps this frame in place until
    // both have counted `left` down, giving up after 10 seconds.
    int left = 2;
    auto local = [&]() -> asio::awaitable<void> {
      auto [secure, err] = co_await handshake(Context::withTimeout(background, 10s), localEnd, localSeed, kSession,
                                              publicKeyOf(peerSeed), localIsHost);
      EXPECT_FALSE(err) << err.message();
      ends.local = secure;
      --left;
    };
    auto peer = [&]() -> asio::awaitable<void> {
      if (rawPeer) {
        // The roles mirror the local side: the peer is host exactly when the local side is not,
        // and each expects the key derived from the other's seed.
        co_await rawHandshake(peerEnd, peerSeed, publicKeyOf(localSeed), !localIsHost);
      } else {
        auto [secure, err] = co_await handshake(Context::withTimeout(background, 10s), peerEnd, peerSeed, kSession,
                                                publicKeyOf(localSeed), !localIsHost);
        EXPECT_FALSE(err) << err.message();
        ends.peer = secure;
      }
      --left;
    };
    asio::co_spawn(io, local(), asio::detached);
    asio::co_spawn(io, peer(), asio::detached);
    for (auto until = Clock::now() + 10s; left > 0 && Clock::now() < until;) io.run_one_for(100ms);
    ASSERT_EQ(left, 0);
    ASSERT_TRUE(ends.local);
  }

  // The TLS connection and session binding of a peer, without its packet
  // layer.
  asio::awaitable<void> rawHandshake(AnyStream& end, const std::string& seed, const std::string& peerKey, bool host) {
    // The steps follow a fixed order: pinned TLS first, then the session binding inside it, then
    // ownership of the carrier. The host writes its binding before it reads and the viewer reads
    // before it writes, so the two sides never both wait for the other to speak.
    Identity identity;
    EXPECT_FALSE(identityCertificate(bytesOf(seed), identity));
    // `pinnedConfig` gets the check by reference before the pointer moves into the TLS connection.
    // The object lives on the heap, so that move leaves its address unchanged.
    auto check = std::make_unique<PinnedCheck>();
    // Copies as many bytes as the key has, so `expected` must be at least that large.
    std::memcpy(check->expected.data(), peerKey.data(), peerKey.size());
    std::optional<asio::ssl::context> settings;
    EXPECT_FALSE(pinnedConfig(identity, host, *check, settings));
    auto tls = std::make_shared<TlsConnection>(*settings, std::move(check), end);
    auto [ec] = co_await tls->asyncHandshake(host, kAwait);
    EXPECT_FALSE(ec) << ec.message();
    AnyStream channel(end.get_executor(), tls);
    StreamWire wire{&channel};
    ContextPtr limit = Context::withTimeout(background, 10s);
    FrameBuffer heard;
    if (host) {
      EXPECT_FALSE(co_await wire.write(*limit, bytesOf(sessionBinding(kSession, true))));
    }
    EXPECT_FALSE(co_await wire.read(*limit, heard));
    if (!host) {
      EXPECT_FALSE(co_await wire.write(*limit, bytesOf(sessionBinding(kSession, false))));
    }
    // `end` refers to a local of `connect`. Moving it into the TLS connection lets the carrier
    // live on after `connect` returns.
    tls->adopt(std::move(end));
    ends.rawPeer = tls;
    ends.rawChannel.emplace(std::move(channel));
  }

  // Starts the exchange; `result` is set when it returns.
  void start() {
    // The lambda is passed uncalled, so `co_spawn` keeps it, and its captured `this`, alive for as
    // long as the coroutine runs. `returnedAt` is taken inside the coroutine, so timing checks
    // measure the return itself and not the moment the test's loop notices it.
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          result = co_await exchange(attempt, ends.local, hostSide, *sink, data, video, route);
          returnedAt = Clock::now();
          finished = true;
        },
        asio::detached);
  }

  // Runs the loop until `done` holds or `limit` passes.
  template <class Done>
  void runUntil(Done done, Clock::duration limit = 5s) {
    // Each turn runs at most one handler and waits at most 20 ms for it, so `done` is checked
    // again after every handler. Reaching the limit is not reported: callers check their condition
    // afterwards.
    for (auto until = Clock::now() + limit; !done() && Clock::now() < until;) io.run_one_for(20ms);
  }
  void runFor(Clock::duration span) {
    // The condition never holds, so the loop turns for the whole span.
    runUntil([] { return false; }, span);
  }

  void runTask(asio::awaitable<void> task, Clock::duration limit = 5s) {
    bool done = false;
    // An exception from the task is rethrown out of the handler, so it surfaces from the loop in
    // the calling test and does not get lost.
    asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    runUntil([&] { return done; }, limit);
    ASSERT_TRUE(done);
  }

  // Returns the next `count` packets in order of arrival, whatever their kind. Pings count too, so
  // tests that run for a second or more have to skip them. A failed receive is reported and leaves
  // its packet as constructed.
  std::vector<Packet> peerReceives(std::size_t count) {
    std::vector<Packet> packets(count);
    // The coroutine uses the captures of a temporary lambda. That works because `runTask` drives
    // it within this same statement, before the temporary goes away.
    runTask([&]() -> asio::awaitable<void> {
      for (Packet& p : packets) EXPECT_FALSE(co_await ends.peer->receive(*Context::withTimeout(background, 5s), p));
    }());
    return packets;
  }

  // Returns when the peer's send has completed, which can be before the local side has handled the
  // packet. Tests therefore turn the loop a little more before they look at the output.
  void peerSends(PacketKind kind, const Bytes& payload) {
    runTask([&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await ends.peer->send(*Context::withTimeout(background, 5s), kind, payload));
    }());
  }

  void TearDown() override {
    // Cancelling comes first so that the exchange ends in the ordinary way. The closes then fail
    // whatever reads or writes remain, and the loop runs so that coroutines using this fixture can
    // finish while its members still exist.
    attempt->cancel();
    if (ends.local) ends.local->close();
    if (ends.peer) ends.peer->close();
    if (ends.rawPeer) ends.rawPeer->close();
    runUntil([this] { return finished; }, 1s);
    io.poll();
  }

  OutputCapture output;
  OutputCapture binaryOutput{{.binaryIPC = true}};
  OutputCapture reported{{.linkReports = true}};
  HostOutput* sink = &output;  // where the exchange writes
  // Members are destroyed in reverse order, so the position matters: connections and contexts go
  // before `io`, and the captures above outlive any coroutine frame that `io` still holds.
  asio::io_context io;
  ContextPtr background = Context::background(io.get_executor());
  ContextPtr attempt = Context::child(background);
  bool hostSide = false;  // the local side's role
  std::string route = "direct";
  IpcQueue data{kDataQueueCapacity};
  IpcQueue video{kVideoQueueCapacity};
  Ends ends;
  Error result;
  bool finished = false;
  Clock::time_point returnedAt{};
};

TEST_F(ExchangeTest, QueuedDataLeavesBeforeVideoAndSentFollowsTheSend) {
  connect(true);
  // The video is queued first, and everything is queued before the exchange starts, so data
  // arriving first can only come from the exchange's own choice of order.
  ASSERT_TRUE(video.tryPush(command("video", 77, 128 * 1024, 'v')));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(data.tryPush(command("data", 0, 4096, static_cast<char>('a' + i))));
  start();
  std::vector<Packet> packets = peerReceives(4);
  ASSERT_EQ(packets.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].kind, PacketKind::Data) << i;
    ASSERT_EQ(packets[i].payload().size(), 4096u);
    EXPECT_EQ(packets[i].payload()[0], 'a' + i);
  }
  EXPECT_EQ(packets[3].kind, PacketKind::Video);
  EXPECT_EQ(packets[3].payload().size(), 128u * 1024);
  // The peer may have the packet before the local send has been reported, so the loop gets time to
  // write the line. Comparing the whole list also shows that the three data packets produce no
  // "sent".
  runUntil([&] { return !output.lines().empty(); }, 1s);
  EXPECT_EQ(output.lines(), std::vector<std::string>{R"({"id":77,"kind":"sent"})"});
}

// Over the synchronous pipe a send completes only once the peer has read it,
// so "sent" must wait for the peer.
TEST_F(ExchangeTest, SentOnlyAfterTheSendSucceeded) {
  connect(true, false, true);
  start();
  ASSERT_TRUE(video.tryPush(command("video", 5, 512 * 1024, 'v')));
  // With the peer not reading, the send stays pending. 300 ms is long enough to show an early
  // "sent" and well inside the send limit.
  runFor(300ms);
  EXPECT_TRUE(output.lines().empty());
  EXPECT_FALSE(finished);
  std::vector<Packet> packets = peerReceives(1);
  EXPECT_EQ(packets[0].kind, PacketKind::Video);
  runUntil([&] { return !output.lines().empty(); }, 1s);
  EXPECT_EQ(output.lines(), std::vector<std::string>{R"({"id":5,"kind":"sent"})"});

  // A send that fails acknowledges nothing.
  ends.peer->close();
  ASSERT_TRUE(video.tryPush(command("video", 6, 512 * 1024, 'w')));
  runUntil([&] { return finished; }, 5s);
  ASSERT_TRUE(finished);
  ASSERT_NE(result.as<ExchangeIoError>(), nullptr) << result.message();
  EXPECT_EQ(output.text().find(R"("id":6)"), std::string::npos);
}

// "sent" paces the host application to the link: it waits until the link
// has drained the packet, while data keeps going out, and never longer than
// the send limit.
TEST_F(ExchangeTest, SentWaitsForTheLinkToDrainWhileDataKeepsFlowing) {
  auto draining = std::make_shared<bool>(true);
  connect(true, false, false, draining);
  start();
  ASSERT_TRUE(video.tryPush(command("video", 9, 64 * 1024, 'v')));
  // The peer has the whole packet at this point, so what holds "sent" back from here on is the
  // drain delay alone.
  EXPECT_EQ(peerReceives(1)[0].kind, PacketKind::Video);
  runFor(200ms);
  EXPECT_TRUE(output.lines().empty());
  ASSERT_TRUE(data.tryPush(command("data", 0, 100, 'd')));
  EXPECT_EQ(peerReceives(1)[0].kind, PacketKind::Data);
  EXPECT_TRUE(output.lines().empty());
  *draining = false;
  runUntil([&] { return !output.lines().empty(); }, 1s);
  EXPECT_EQ(output.lines(), std::vector<std::string>{R"({"id":9,"kind":"sent"})"});

  *draining = true;
  // This time the link never drains, so "sent" comes from the time limit.
  ASSERT_TRUE(video.tryPush(command("video", 10, 64 * 1024, 'w')));
  EXPECT_EQ(peerReceives(1)[0].kind, PacketKind::Video);
  const Clock::time_point since = Clock::now();
  runUntil([&] { return output.lines().size() == 2; }, 5s);
  ASSERT_EQ(output.lines().size(), 2u);
  EXPECT_EQ(output.lines()[1], R"({"id":10,"kind":"sent"})");
  // `since` is taken after the peer has received the packet, a little later than the limit began
  // to run, hence the allowance of 200 ms.
  EXPECT_GE(Clock::now() - since, kPacketSendTimeout - 200ms);
  EXPECT_FALSE(finished);

  // The packet has left: when the exchange ends, its held "sent" goes out.
  ASSERT_TRUE(video.tryPush(command("video", 11, 64 * 1024, 'x')));
  PacketKind kind = PacketKind::Ping;
  for (int i = 0; i < 8 && kind == PacketKind::Ping; ++i) kind = peerReceives(1)[0].kind;  // pings went out meanwhile
  EXPECT_EQ(kind, PacketKind::Video);
  runFor(100ms);
  EXPECT_EQ(output.lines().size(), 2u);
  attempt->cancel();
  runUntil([&] { return finished; }, 1s);
  ASSERT_TRUE(finished);
  ASSERT_EQ(output.lines().size(), 3u);
  EXPECT_EQ(output.lines()[2], R"({"id":11,"kind":"sent"})");
}

// With the output's linkReports flag the pump reports the figures of the
// connection below about once a second, naming the route it was given;
// without, it reports nothing (every other test here runs without).
TEST_F(ExchangeTest, LinkReportsComeAboutOnceASecondWhenAskedFor) {
  // `start` hands the exchange whatever `sink` points to, so the output and the route are chosen
  // before it.
  sink = &reported;
  route = "relay";
  connect(true);
  start();
  // Video for a second and a half, each packet on the "sent" of the last.
  auto sentCount = [&] {
    // Link reports share this output, so lines are counted by their ending and not by their total
    // number.
    const std::vector<std::string> lines = reported.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.ends_with(R"("kind":"sent"})"); });
  };
  std::uint64_t id = 0;
  // One video packet is under way at a time: the next is pushed after "sent" for the last, or
  // after a second without it. The bound on `id` keeps a very fast link from looping without end.
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until && id < 1000;) {
    ASSERT_TRUE(video.tryPush(command("video", ++id, 128 * 1024, 'v')));
    PacketKind kind = PacketKind::Ping;
    // Up to three other packets, such as pings, may come before the video.
    for (int i = 0; i < 4 && kind != PacketKind::Video; ++i) kind = peerReceives(1)[0].kind;
    ASSERT_EQ(kind, PacketKind::Video);
    runUntil([&] { return sentCount() == static_cast<std::ptrdiff_t>(id); }, 1s);
  }
  auto links = [&] {
    std::vector<std::string> found;
    for (const std::string& line : reported.lines()) {
      if (line.starts_with(R"({"kind":"link")")) found.push_back(line);
    }
    return found;
  };
  runUntil([&] { return links().size() >= 2; }, 3s);
  const std::vector<std::string> got = links();
  ASSERT_GE(got.size(), 2u) << reported.text();
  EXPECT_LE(got.size(), 6u) << reported.text();  // once a second, and on changes of a quarter and more
  for (const std::string& line : got) {
    json::Value v;
    ASSERT_TRUE(json::parse(line, &v).ok()) << line;
    std::vector<std::string> keys;
    // Names are collected in the order they appear, so the comparison also fixes the order of the
    // keys in the report.
    for (const auto& member : v.members) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "transport", "rateBps", "appLimited", "minRttMs", "smoothedRttMs",
                                              "pendingBytes", "socketBytes"}))
        << line;
    EXPECT_NE(line.find(R"("transport":"relay")"), std::string::npos) << line;
  }
  // The peer acknowledged the video: a rate was measured.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& line) {
    // The comma belongs to the pattern: it makes a rate of exactly 0 match and not a longer number
    // that begins with 0.
    return line.find(R"("rateBps":0,)") == std::string::npos;
  })) << reported.text();
}

TEST_F(ExchangeTest, PingsCarryTheClockAndPongsBecomeRoundTrips) {
  connect(false);
  start();
  // The local side pings within about a second, with its wall clock.
  std::vector<Packet> ping = peerReceives(1);
  ASSERT_EQ(ping[0].kind, PacketKind::Ping);
  ASSERT_EQ(ping[0].payload().size(), 8u);
  std::int64_t sent = 0;
  // Undoes `stampBytes`: the first byte is the highest, so each step shifts the value left by 8
  // bits and adds the next byte.
  for (std::uint8_t b : ping[0].payload())
    sent = static_cast<std::int64_t>((static_cast<std::uint64_t>(sent) << 8) | b);
  EXPECT_LE(std::llabs(nowNanoseconds() - sent), std::int64_t{2'000'000'000});

  // A ping from the peer comes back as a pong with the same bytes.
  const Bytes probe = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The probe is ten bytes long, unlike the 8-byte clock, so a matching pong shows that the
  // payload is echoed without being read as a time.
  peerSends(PacketKind::Ping, probe);
  std::vector<Packet> pong = peerReceives(1);
  while (pong[0].kind == PacketKind::Ping) pong = peerReceives(1);
  EXPECT_EQ(pong[0].kind, PacketKind::Pong);
  EXPECT_EQ(Bytes(pong[0].payload().begin(), pong[0].payload().end()), probe);

  // The stamps are taken together when the table is built, and each case then runs for 50 ms, so
  // they age on the way. The one of 14.9 s is about 14.95 s old when it is sent, still under 15 s;
  // the one of 15 s is already past it; the one a second ahead is still in the future. INT64_MIN
  // is so far back that subtracting it from the present overflows 64 bits.
  struct Case {
    Bytes payload;
    bool traced;
  } cases[] = {
      {stampBytes(nowNanoseconds() - 5'000'000), true},
      {stampBytes(nowNanoseconds() - 14'900'000'000), true},
      {stampBytes(nowNanoseconds() - 15'000'000'000), false},
      {stampBytes(nowNanoseconds() + 1'000'000'000), false},
      {stampBytes(INT64_MIN), false},
      {stampBytes(nowNanoseconds(), 7), false},
      {[] {
         // The first eight bytes are a valid recent stamp, so the length alone must rule this one
         // out.
         Bytes nine = stampBytes(nowNanoseconds() - 5'000'000);
         nine.push_back(0);
         return nine;
       }(),
       false},
  };
  for (const Case& c : cases) {
    const std::string before = output.text();
    peerSends(PacketKind::Pong, c.payload);
    runFor(50ms);
    // Output from earlier cases is still in the capture, so only the text added since is searched.
    const std::string added = output.text().substr(before.size());
    const std::size_t at = added.find("\"roundTripMs\":");
    EXPECT_EQ(at != std::string::npos, c.traced) << added;
    if (at != std::string::npos) {
      // 14 is the length of the key with its quotes and colon; `stod` then reads up to the first
      // character that is not part of the number.
      const double ms = std::stod(added.substr(at + 14));
      EXPECT_GE(ms, 0);
      EXPECT_LT(ms, 15000);
    }
  }
}

TEST_F(ExchangeTest, PeerAliveAtMostEvery900Milliseconds) {
  connect(false);
  start();
  auto alive = [&] {
    std::size_t count = 0;
    for (const std::string& line : output.lines()) count += line == R"({"kind":"trace","peerAlive":true})";
    return count;
  };
  for (int i = 0; i < 30; ++i) peerSends(PacketKind::Data, Bytes(10, 'd'));
  // 31 lines are the 30 data lines plus one `peerAlive` trace.
  runUntil([&] { return output.lines().size() >= 31; }, 2s);
  EXPECT_EQ(alive(), 1u);  // the first packet gives one, the rest are too close
  runFor(1000ms);          // pings go out meanwhile; nothing comes in
  // More than 900 ms have passed since the first trace, so this packet gives the second. The next
  // one follows about 300 ms later, inside the interval, and gives none: two in total.
  peerSends(PacketKind::Data, Bytes(10, 'd'));
  runFor(300ms);
  peerSends(PacketKind::Data, Bytes(10, 'd'));
  runFor(50ms);
  EXPECT_EQ(alive(), 2u);
  // Data reaches the host application in base64.
  EXPECT_NE(output.text().find(R"({"kind":"data","data":")" + base64::encode(std::string(10, 'd')) + "\"}"),
            std::string::npos);
}

TEST_F(ExchangeTest, ViewerReceivesVideoInTheSelectedForm) {
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "base64");
    // A cancelled context stays cancelled and the last round's connection is closed, so each round
    // begins with new ones.
    ends = {};
    attempt = Context::child(background);
    finished = false;
    connect(false);
    OutputCapture& selected = binary ? binaryOutput : output;
    sink = &selected;
    start();
    const std::string before = selected.text();
    peerSends(PacketKind::Video, Bytes(1000, 'v'));
    runFor(50ms);
    const std::string added = selected.text().substr(before.size());
    // In the binary form a JSON line announces the size and the 1000 raw bytes follow the newline.
    // In base64 the same bytes become 1336 characters (334 groups of 4) within one JSON line.
    const std::string expected = binary
                                     ? R"({"kind":"video","size":1000})"
                                       "\n" +
                                           std::string(1000, 'v')
                                     : R"({"kind":"video","data":")" + base64::encode(std::string(1000, 'v')) + "\"}\n";
    EXPECT_NE(added.find(expected), std::string::npos) << added.substr(0, 200);
    attempt->cancel();
    runUntil([&] { return finished; }, 1s);
    ends.local->close();
    ends.peer->close();
  }
}

TEST_F(ExchangeTest, HostRefusesVideoFromTheViewer) {
  connect(true);
  sink = &binaryOutput;
  start();
  peerSends(PacketKind::Video, Bytes(100, 'v'));
  runUntil([&] { return finished; }, 2s);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(result.is(errViewerSentVideo));
  EXPECT_EQ(result.message(), "viewer cannot send video");
  EXPECT_EQ(phaseFailure(result), "failed");
  // The output accepts binary video, so the missing line shows that the packet was refused before
  // anything was written.
  EXPECT_EQ(binaryOutput.text().find("\"video\""), std::string::npos);
}

TEST_F(ExchangeTest, MalformedPacketsEndTheExchangeUnseen) {
  struct Case {
    const char* name;
    Bytes wire;  // written as is inside TLS: frame header, kind, payload
  };
  auto frame = [](std::uint8_t kind, std::size_t payload) {
    // The length counts the kind byte as well as the payload. For data of 4097 bytes it is 4098,
    // or 0x1002, so the frame begins 00 00 10 02 02.
    const auto size = static_cast<std::uint32_t>(payload + 1);
    Bytes bytes = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                   static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), kind};
    bytes.resize(bytes.size() + payload, 'm');
    return bytes;
  };
  // The oversized frame announces 0x000C0001, or 786433 bytes, but sends just the kind byte. The
  // exchange must therefore end on the length alone, without waiting for the rest.
  const Case cases[] = {
      {"kind 0", frame(0, 8)},
      {"kind 5", frame(5, 8)},
      {"data of 4097 bytes", frame(2, 4097)},
      {"oversized frame", {0x00, 0x0C, 0x00, 0x01, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ends = {};
    attempt = Context::child(background);
    finished = false;
    const std::size_t before = output.text().size();
    connect(false, true);
    start();
    runTask([&]() -> asio::awaitable<void> {
      // Written to the TLS channel directly: the bytes are still encrypted, but no packet layer on
      // the sending side shapes or refuses them.
      auto [ec, n] = co_await asio::async_write(*ends.rawChannel, asio::buffer(c.wire), kAwait);
      EXPECT_FALSE(ec);
    }());
    runUntil([&] { return finished; }, 2s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(phaseFailure(result), "read-failed") << result.message();
    // Unchanged output means that not even a `peerAlive` trace was written for the bad packet.
    EXPECT_EQ(output.text().size(), before) << output.text().substr(before);
    ends.local->close();
    ends.rawPeer->close();
  }
}

TEST_F(ExchangeTest, CancellationReturnsAtOnce) {
  connect(true);
  start();
  runFor(100ms);
  const auto cancelledAt = Clock::now();
  attempt->cancel();
  runUntil([&] { return finished; }, 1s);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(result.is(errCanceled)) << result.message();
  EXPECT_EQ(phaseFailure(result), "canceled");
  EXPECT_LT(returnedAt - cancelledAt, 50ms);
  // The receiver's own failure, later, goes nowhere.
  ends.local->close();
  // Gives any read still pending on the closed connection time to fail while the test is watching.
  runFor(100ms);
}

// Ending the session does not abandon a packet half-sent: the send goes on
// until it completes (then "sent" follows) or runs into its 3-second limit.
TEST_F(ExchangeTest, ASendInProgressOutlivesTheCancellation) {
  connect(true, false, true);
  start();
  ASSERT_TRUE(video.tryPush(command("video", 9, 512 * 1024, 'v')));
  // Lets the send begin before the cancellation. The peer is not reading, so the packet is stuck
  // partway through the pipe.
  runFor(200ms);
  attempt->cancel();
  runFor(300ms);
  EXPECT_FALSE(finished);
  std::vector<Packet> packets = peerReceives(1);
  EXPECT_EQ(packets[0].kind, PacketKind::Video);
  runUntil([&] { return finished; }, 1s);
  ASSERT_TRUE(finished);
  // The completed send does not change the outcome: the exchange still reports the cancellation.
  EXPECT_TRUE(result.is(errCanceled)) << result.message();
  EXPECT_EQ(output.lines(), std::vector<std::string>{R"({"id":9,"kind":"sent"})"});
}

TEST_F(ExchangeTest, ASendInProgressAtTheCancellationStillEndsWithinItsLimit) {
  connect(true, false, true);
  start();
  ASSERT_TRUE(video.tryPush(command("video", 9, 512 * 1024, 'v')));
  runFor(200ms);
  const auto cancelledAt = Clock::now();
  attempt->cancel();
  runUntil([&] { return finished; }, 5s);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(result.is(errCanceled)) << result.message();
  // The limit runs from the start of the send, about 200 ms before the cancellation, so 3 s plus
  // 100 ms of slack is enough. Nobody reads the packet, so no "sent" may follow.
  EXPECT_LT(returnedAt - cancelledAt, 3100ms);
  EXPECT_TRUE(output.lines().empty());
}

TEST_F(ExchangeTest, SilentPeerTimesOutAfter15Seconds) {
  connect(true);
  const auto started = Clock::now();
  start();
  // The peer completes the handshake and then sends nothing. The loop's limit lies above the
  // expected 15 s, so an exchange that fails to time out is caught by the `finished` check.
  runUntil([&] { return finished; }, 20s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(phaseFailure(result), "read-timeout") << result.message();
  // Only the first 18 characters, the fixed part of the message, are compared.
  EXPECT_EQ(result.message().substr(0, 18), "native read failed");
  EXPECT_GE(returnedAt - started, 14900ms);
  EXPECT_LT(returnedAt - started, 16500ms);
}

// The largest interval between consecutive times, the last one and `end`
// included.
Clock::duration largestGap(std::vector<Clock::time_point> times, Clock::time_point end) {
  // With `end` appended, a stall that lasts to the end of the run counts as well: times of 0, 1
  // and 3 s with an end at 7 s give 4 s. With no times at all the result is zero, so callers must
  // check separately that there were enough of them.
  times.push_back(end);
  Clock::duration largest{};
  for (std::size_t i = 1; i < times.size(); ++i) largest = std::max(largest, times[i] - times[i - 1]);
  return largest;
}

std::string millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// A service call over https made while the session runs, whose server
// certificate takes the trust check 2 s: the session's pings, data and
// "sent" keep their pace, no gap more than 100 ms above the same run with a
// check that answers at once, and the call still succeeds with the verdict.
TEST_F(ExchangeTest, AServiceCallWithASlowTrustCheckDoesNotHoldUpTheSession) {
  testing::HttpsTestServer server(testing::localhostIdentity());
  struct Run {
    Clock::duration ping{}, data{}, sent{};
    Error call;
    Clock::duration callTook{};
  };
  auto measure = [&](Clock::duration trustTakes) {
    // The decision blocks whichever thread runs it. Were that the loop's thread, pings, data and
    // "sent" would all stop for the 2 s, far beyond the 100 ms allowed.
    setTrustDecision([trustTakes](const std::vector<std::string>&) {
      std::this_thread::sleep_for(trustTakes);
      return X509_V_OK;
    });
    io.restart();  // the loop ran out of work after the last run
    ends = {};
    attempt = Context::child(background);
    finished = false;
    connect(true);
    start();
    // Governs the helper coroutines and the service call, apart from `attempt`, which governs the
    // exchange.
    ContextPtr window = Context::child(background);
    // This `data` hides the fixture's queue of the same name, which is why the sender below writes
    // `this->data`.
    std::vector<Clock::time_point> pings, data, sent;
    // The peer's side: what arrives, and when.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // `receive` returns an error once the window is cancelled or the connection closes, and
          // that ends the loop.
          for (Packet packet; !co_await ends.peer->receive(*window, packet);) {
            if (packet.kind == PacketKind::Ping) pings.push_back(Clock::now());
            if (packet.kind == PacketKind::Data) data.push_back(Clock::now());
          }
        },
        asio::detached);
    // The host application's side: data every 20 ms, and the next video
    // packet as soon as the last one is reported sent.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (!co_await sleepFor(*window, 20ms)) this->data.tryPush(command("data", 0, 100, 'd'));
        },
        asio::detached);
    const std::size_t before = output.text().size();  // earlier runs' reports
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::uint64_t id = 1; !window->done(); ++id) {
            if (!video.tryPush(command("video", id, 32 * 1024, 'v'))) co_return;
            const std::string report = R"({"id":)" + std::to_string(id) + R"(,"kind":"sent"})";
            // Ids start at 1 again in each run, so the search begins at `before`; otherwise a line
            // from the first run would match at once. The report includes the comma after the id,
            // so id 1 does not match id 10.
            while (output.text().find(report, before) == std::string::npos) {
              if (co_await sleepFor(*window, 2ms)) co_return;
            }
            sent.push_back(Clock::now());
          }
        },
        asio::detached);
    Run run;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The session runs undisturbed for 400 ms first. A check of 2 s then ends at about 2.4
          // s, inside the 3.2 s window, so the call can finish and the pace afterwards is seen
          // too.
          if (co_await sleepFor(*window, 400ms)) co_return;
          ServiceAccess service;
          service.origin = "https://localhost:" + std::to_string(server.port());
          const Clock::time_point called = Clock::now();
          run.call = co_await api(window, "me/transport-key", "POST", R"({"publicKey":"x"})", service);
          run.callTook = Clock::now() - called;
        },
        asio::detached);
    runFor(3200ms);
    // Taken before anything is cancelled, so the time spent shutting down does not count as a gap.
    const Clock::time_point end = Clock::now();
    window->cancel();
    attempt->cancel();
    runUntil([&] { return finished; }, 1s);
    ends.local->close();
    ends.peer->close();
    // The helpers use locals of this lambda by reference, so they get time to notice the
    // cancellation before it returns.
    runFor(50ms);
    // Drops the connection kept from this run. Reusing it in the next one would need no new TLS
    // handshake, and the slow check would never be asked.
    httpClient(io.get_executor()).closeIdle();
    // These counts keep an empty or nearly empty list, with its small largest gap, from passing as
    // a steady pace.
    EXPECT_GE(pings.size(), 2u);
    EXPECT_GE(data.size(), 50u);
    EXPECT_GE(sent.size(), 50u);
    run.ping = largestGap(pings, end);
    run.data = largestGap(data, end);
    run.sent = largestGap(sent, end);
    return run;
  };
  const Run instant = measure(0ms);
  const Run slow = measure(2s);
  // Puts the platform's decision back, since the one set above would otherwise stay in force for
  // later tests.
  setTrustDecision(platformTrustDecision());

  ::testing::Test::RecordProperty("largest gaps, instant check (ping data sent)",
                                  millis(instant.ping) + " " + millis(instant.data) + " " + millis(instant.sent));
  ::testing::Test::RecordProperty("largest gaps, 2 s check (ping data sent)",
                                  millis(slow.ping) + " " + millis(slow.data) + " " + millis(slow.sent));
  EXPECT_FALSE(instant.call) << instant.call.message();
  EXPECT_FALSE(slow.call) << slow.call.message();
  // Shows that the slow check really took part in the call; without that, the comparisons below
  // would prove nothing.
  EXPECT_GE(slow.callTook, 2s);
  // The limits are relative to the instant run because the streams have different natural gaps:
  // pings come about a second apart, data every 20 ms.
  EXPECT_LE(slow.ping, instant.ping + 100ms) << millis(slow.ping) << " vs " << millis(instant.ping);
  EXPECT_LE(slow.data, instant.data + 100ms) << millis(slow.data) << " vs " << millis(instant.data);
  EXPECT_LE(slow.sent, instant.sent + 100ms) << millis(slow.sent) << " vs " << millis(instant.sent);
}

}  // namespace
}  // namespace kv::transport
