/*
 * Runs the peer channel's real TLS handshakes and packet exchanges inside one io_context, over an
 * in-memory pipe, loopback TCP or a pipe that cuts reads short. The fixture connects two ends,
 * lets a host and a viewer handshake run side by side through runAll and returns an Outcome for
 * each; the tests then exchange packets or check which error each side got. Both sides share one
 * thread, so a sender and its receiver are queued as tasks of the same run. Wrapper streams sit
 * below TLS to cut reads, flip a byte or count calls. The refusal tests replace one end with a
 * wrong identity, a hand-made TLS peer or raw bytes.
 */
#include "transport/protocol/secure.h"
#include "support/keys.h"
#include "transport/protocol/secure_testing.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "transport/async/tcp_stream.h"
#include "transport/handshake_peer.h"
#include "transport/protocol/pinned.h"
#include "transport/protocol/verification.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::publicKeyOf;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::system_clock;

// Errors come back as the first tuple element instead of being thrown; an exception leaving a task
// would be rethrown out of runAll.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Four characters and 48 more make the 52 a session must have; the length test refuses 51 and 53.
const std::string kSession = "ses_" + std::string(48, 'k');
// The same length as kSession, so it passes the length check and differs only once the two sides
// compare sessions.
const std::string kOtherSession = "ses_" + std::string(48, 'q');
// Seeds are 32 bytes long; 31 and 33 are refused. Each seed fixes a key pair, so publicKeyOf gives
// the key that the other side has to pin.
const std::string kHostSeed(32, '\x11');
const std::string kViewerSeed(32, '\x22');
const std::string kStrangerSeed(32, '\x33');

// `now` is the time the certificate is made for, so a test can imitate a peer whose clock is ahead
// or behind without touching the real clock.
Identity identityFor(const std::string& seed, system_clock::time_point now = system_clock::now()) {
  Identity identity;
  EXPECT_FALSE(identityCertificate({reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()}, identity, now));
  return identity;
}

// A certificate of another key type for the pinned identity's peer to show.
Identity foreignIdentity(KeyHandle key) {
  Identity identity;
  // The same key is passed as the certificate's own key and as the signer, so the certificate is
  // self-signed and only its key type is unusual.
  EXPECT_FALSE(makeCertificate(key.get(), key.get(), system_clock::now(), identity.cert));
  // Moved last, because the call above still reads the key through `key`.
  identity.key = std::move(key);
  return identity;
}

// `trickle`: a pipe whose reads return at most 997 bytes, so handshake
// messages and record headers arrive cut at every possible place.
enum class Carrier { pipe, tcp, trickle };

// What lies between the two ends of a pipe: reads cut to at most
// `mostPerRead` bytes and, once armed, the last byte of the next read
// flipped (a record altered on the way, as a middlebox could).
class MiddleStream final : public StreamImpl {
 public:
  MiddleStream(AnyStream inner, std::size_t mostPerRead) : inner_(std::move(inner)), mostPerRead_(mostPerRead) {}
  // Set by a test once the handshake is over; arming it earlier would break the handshake instead
  // of a packet.
  bool armed = false;
  // Limits the damage to one byte in the stream's lifetime, and lets the test confirm that it
  // happened.
  bool flipped = false;
  void readSome(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    // Takes the smaller of the two sizes: a 4096-byte buffer becomes 997 bytes for the trickle
    // carrier, while SIZE_MAX leaves it as it is.
    buffer = asio::buffer(buffer, mostPerRead_);
    // The slot is bound to the new lambda because a plain lambda carries none, and a cancelled
    // read would otherwise never reach the inner stream. The lambda holds `this` and the caller's
    // buffer, so both must live until the read completes.
    inner_.async_read_some(buffer,
                           asio::bind_cancellation_slot(slot, [this, buffer, handler = std::move(handler)](
                                                                  boost::system::error_code ec, std::size_t n) mutable {
                             if (!ec && n > 0 && armed && !flipped) {
                               // Flipping one bit always changes the byte, and TLS authenticates
                               // its records, so the altered one cannot decrypt. `n` counts the
                               // bytes really read, which may be fewer than the buffer holds.
                               static_cast<std::uint8_t*>(buffer.data())[n - 1] ^= 0x40;
                               flipped = true;
                             }
                             handler(ec, n);
                           }));
  }
  void writeSome(asio::const_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    inner_.async_write_some(buffer, asio::bind_cancellation_slot(slot, std::move(handler)));
  }
  void close() override { inner_.close(); }
  bool isOpen() const override { return inner_.is_open(); }
  std::string localAddress() const override { return {}; }
  std::string remoteAddress() const override { return {}; }

 private:
  AnyStream inner_;
  std::size_t mostPerRead_;
};

std::pair<AnyStream, AnyStream> connectedPair(asio::io_context& io, Carrier carrier,
                                              std::shared_ptr<MiddleStream>* tamperViewer = nullptr) {
  // The first end of the pair is the host's and the second the viewer's. A plain pipe goes out
  // unwrapped; asking for `tamperViewer` forces the wrapper even without cuts. Over TCP the
  // pointer is not used.
  if (carrier == Carrier::pipe && tamperViewer == nullptr) return makePipe(io.get_executor());
  if (carrier != Carrier::tcp) {
    auto [a, b] = makePipe(io.get_executor());
    // Only the trickle carrier cuts reads; a pipe wrapped for tampering passes them at full size.
    const std::size_t most = carrier == Carrier::trickle ? 997 : SIZE_MAX;
    auto viewer = std::make_shared<MiddleStream>(std::move(b), most);
    // The test and the returned stream share this object, so arming it later affects a connection
    // already in use.
    if (tamperViewer != nullptr) *tamperViewer = viewer;
    return {AnyStream(io.get_executor(), std::make_shared<MiddleStream>(std::move(a), most)),
            AnyStream(io.get_executor(), viewer)};
  }
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The listening
  // socket completes the connection from its backlog, which is why one thread can connect first
  // and accept afterwards.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket dialled(io);
  dialled.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();
  // The accepted socket becomes the host's end and the dialled one the viewer's, in the same order
  // as for pipes.
  return {tcpStream(std::move(accepted)), tcpStream(std::move(dialled))};
}

// Runs every task on `io` until all of them finished (bounded in time).
void runAll(asio::io_context& io, std::vector<asio::awaitable<void>> tasks) {
  // Counts the unfinished tasks; each one lowers it on completion, and the loop below ends at
  // zero.
  std::size_t left = tasks.size();
  for (auto& task : tasks) {
    asio::co_spawn(io, std::move(task), [&left](std::exception_ptr e) {
      // Thrown from a completion handler, the exception leaves the io_context's run call and
      // reaches the test.
      if (e) std::rethrow_exception(e);
      --left;
    });
  }
  // An earlier run may have used up all the work and left the context stopped; without the
  // restart, the next tasks would not run at all.
  io.restart();
  // The loop waits at most 100 ms per step, so this bound is checked even when nothing completes
  // and a stuck exchange ends as a failure instead of a hang.
  auto until = Clock::now() + 60s;
  while (left > 0 && Clock::now() < until) io.run_one_for(100ms);
  ASSERT_EQ(left, 0u) << "tasks did not finish";
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // Adds 31 per byte, modulo 256: seed 1 gives 1, 32, 63 and so on. As 31 is odd, the values
  // repeat only after 256 bytes, so a shifted, cut or swapped payload shows up in a comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
  return bytes;
}

class SecureTest : public ::testing::Test {
 protected:
  // Declared before `background`, which is built from its executor; members are initialised in
  // this order and destroyed in reverse.
  asio::io_context io;
  ContextPtr background = Context::background(io.get_executor());

  // The limit starts at the call, so each operation that calls this gets its own ten seconds
  // rather than a share of one.
  ContextPtr limited(Clock::duration limit = 10s) { return Context::withTimeout(background, limit); }
  // When set, the viewer's end of the next pair (over a pipe) is handed back
  // here, to be armed.
  std::shared_ptr<MiddleStream>* tamperViewer = nullptr;

  struct Outcome {
    SecurePtr secure;
    Error err;
  };

  // Both ends of a handshake. Unless the handshake takes the stream itself,
  // each end that fails closes its stream, as the callers in the transport do.
  std::pair<Outcome, Outcome> handshakeBoth(Carrier carrier,
                                            std::function<asio::awaitable<HandshakeResult>(AnyStream&)> host,
                                            std::function<asio::awaitable<HandshakeResult>(AnyStream&)> viewer,
                                            bool takesStream = false) {
    // Reads the fixture's tamperViewer, so a test must set it before it asks for a pair.
    auto [hostEnd, viewerEnd] = connectedPair(io, carrier, tamperViewer);
    Outcome hostOutcome;
    Outcome viewerOutcome;
    // `run` is taken by value, so the coroutine's frame owns the function while it is suspended.
    // `end` and `out` are references to locals above, which stay valid because runAll waits for
    // both sides.
    auto side = [takesStream](std::function<asio::awaitable<HandshakeResult>(AnyStream&)> run, AnyStream& end,
                              Outcome& out) -> asio::awaitable<void> {
      auto [secure, err] = co_await run(end);
      out = {secure, err};
      // Closing releases the other side at once; otherwise it would wait for its own limit. A
      // handshake that took the stream has moved it out of `end`, so it is left alone then.
      if (err && !takesStream) end.close();
    };
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(side(host, hostEnd, hostOutcome));
    tasks.push_back(side(viewer, viewerEnd, viewerOutcome));
    runAll(io, std::move(tasks));
    return {hostOutcome, viewerOutcome};
  }

  // The ordinary good case: the same session, opposite roles, and each side pins the key that
  // belongs to the other's seed.
  std::pair<Outcome, Outcome> pairedChannel(Carrier carrier) {
    return handshakeBoth(
        carrier,
        [this](AnyStream& end) {
          return handshake(limited(), end, kHostSeed, kSession, publicKeyOf(kViewerSeed), true);
        },
        [this](AnyStream& end) {
          return handshake(limited(), end, kViewerSeed, kSession, publicKeyOf(kHostSeed), false);
        });
  }
};

// Runs its tests once per carrier, so the same packets cross whole, through real sockets and in
// fragments.
class SecureChannelTest : public SecureTest, public ::testing::WithParamInterface<Carrier> {};

TEST_P(SecureChannelTest, CarriesPacketsOfEveryKindBothWays) {
  Outcome host;
  Outcome viewer;
  std::tie(host, viewer) = pairedChannel(GetParam());
  ASSERT_FALSE(host.err) << host.err.message() << " / " << viewer.err.message();
  ASSERT_FALSE(viewer.err) << viewer.err.message();

  struct Sent {
    PacketKind kind;
    Bytes payload;
  };
  // The order matters: the largest packet is first, as the size check on received[0] relies on it.
  // Empty payloads are in the list because a frame that is only a header must still arrive as a
  // packet.
  const std::vector<Sent> packets = {
      {PacketKind::Video, pattern(kPayloadMax, 1)},  // the largest frame there is
      {PacketKind::Video, {}},
      // Frames of one full TLS record, one byte more, and one byte past a
      // gathered piece (256 KiB of plain text).
      {PacketKind::Video, pattern(16384 - kPacketHeadroom, 5)},
      {PacketKind::Video, pattern(16385 - kPacketHeadroom, 6)},
      {PacketKind::Video, pattern(256 * 1024 + 1 - kPacketHeadroom, 7)},
      {PacketKind::Data, pattern(kDataPayloadMax, 2)},
      {PacketKind::Data, {}},
      {PacketKind::Ping, pattern(8, 3)},
      {PacketKind::Ping, {}},
      {PacketKind::Pong, pattern(8, 4)},
      {PacketKind::Pong, {}},
  };
  // The second round swaps sender and receiver on the same two channels, so state left by the
  // first direction must not disturb the other.
  for (const auto& ends : {std::pair{host.secure, viewer.secure}, std::pair{viewer.secure, host.secure}}) {
    const SecurePtr& from = ends.first;
    const SecurePtr& to = ends.second;
    // One slot per packet sent: the receiver stops after exactly that many and does not wait for
    // one that never comes.
    std::vector<Packet> received(packets.size());
    auto send = [&]() -> asio::awaitable<void> {
      for (const Sent& p : packets) EXPECT_FALSE(co_await from->send(*limited(), p.kind, p.payload));
    };
    auto receive = [&]() -> asio::awaitable<void> {
      for (Packet& p : received) EXPECT_FALSE(co_await to->receive(*limited(), p));
    };
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(send());
    tasks.push_back(receive());
    runAll(io, std::move(tasks));
    for (std::size_t i = 0; i < packets.size(); ++i) {
      // Comparing by index checks the order of arrival as well as the content.
      EXPECT_EQ(received[i].kind, packets[i].kind) << i;
      EXPECT_EQ(Bytes(received[i].payload().begin(), received[i].payload().end()), packets[i].payload) << i;
    }
    // The largest payload went out as a frame of the largest size.
    EXPECT_EQ(received[0].frame.size(), kPacketMax);
  }
  // The first close of a working channel reports no error; a second one would report errClosed.
  EXPECT_FALSE(host.secure->close());
  EXPECT_FALSE(viewer.secure->close());
}

INSTANTIATE_TEST_SUITE_P(Carriers, SecureChannelTest, ::testing::Values(Carrier::pipe, Carrier::tcp, Carrier::trickle),
                         [](const auto& param) {
                           // These become part of the test names, which GoogleTest requires to be
                           // unique and made of letters, digits or underscores.
                           switch (param.param) {
                             case Carrier::pipe: return "Pipe";
                             case Carrier::tcp: return "Tcp";
                             case Carrier::trickle: return "Trickle";
                           }
                           return "";
                         });

TEST_F(SecureTest, OutOfRangePacketsAreRefusedBeforeAnythingIsSent) {
  Outcome host;
  Outcome viewer;
  std::tie(host, viewer) = pairedChannel(Carrier::pipe);
  ASSERT_FALSE(host.err || viewer.err);
  struct Case {
    PacketKind kind;
    std::size_t size;
  };
  // Three kinds the channel does not know, one of them with no payload to object to, then each
  // payload limit exceeded by a single byte so that a limit off by one would show.
  const std::vector<Case> refused = {{PacketKind{0}, 1},
                                     {PacketKind{5}, 1},
                                     {PacketKind{255}, 0},
                                     {PacketKind::Data, kDataPayloadMax + 1},
                                     {PacketKind::Video, kPayloadMax + 1}};
  Packet got;
  auto exchange = [&]() -> asio::awaitable<void> {
    for (const Case& c : refused) {
      // The payload is built even for refused sizes, so the refusal concerns a packet that really
      // has that many bytes.
      EXPECT_TRUE((co_await host.secure->send(*limited(), c.kind, pattern(c.size, 9))).is(errInvalidPacket))
          << int(c.kind) << " " << c.size;
    }
    // Nothing of the refused packets reached the wire: the next packet is the
    // first one the peer sees.
    EXPECT_FALSE(co_await host.secure->send(*limited(), PacketKind::Ping, pattern(8, 1)));
  };
  auto receive = [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await viewer.secure->receive(*limited(), got)); };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(exchange());
  tasks.push_back(receive());
  runAll(io, std::move(tasks));
  EXPECT_EQ(got.kind, PacketKind::Ping);
}

// Passes everything on to the stream it wraps and counts the reads and writes.
class CountingStream final : public StreamImpl {
 public:
  explicit CountingStream(AnyStream next) : next_(std::move(next)) {}
  void readSome(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    // Counted when the read is started, not when it completes, so a read still waiting for data is
    // in the count too.
    ++reads;
    next_.async_read_some(buffer, asio::bind_cancellation_slot(slot, std::move(handler)));
  }
  void writeSome(asio::const_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    ++writes;
    next_.async_write_some(buffer, asio::bind_cancellation_slot(slot, std::move(handler)));
  }
  void close() override { next_.close(); }
  bool isOpen() const override { return next_.is_open(); }
  std::string localAddress() const override { return {}; }
  std::string remoteAddress() const override { return {}; }
  int reads = 0;
  int writes = 0;

 private:
  AnyStream next_;
};

TEST_F(SecureTest, LargeFramesCrossInFewWritesAndReadsBelow) {
  // Built by hand instead of through handshakeBoth, because the test keeps its own pointers to the
  // two counters below TLS.
  auto ends = makePipe(io.get_executor());
  auto sending = std::make_shared<CountingStream>(std::move(ends.first));
  auto receiving = std::make_shared<CountingStream>(std::move(ends.second));
  AnyStream hostEnd(io.get_executor(), sending);
  AnyStream viewerEnd(io.get_executor(), receiving);
  Outcome host;
  Outcome viewer;
  // Coroutine lambdas outlive their coroutines: named, not temporaries.
  auto hostSide = [&]() -> asio::awaitable<void> {
    auto [secure, err] = co_await handshake(limited(), hostEnd, kHostSeed, kSession, publicKeyOf(kViewerSeed), true);
    host = {secure, err};
  };
  auto viewerSide = [&]() -> asio::awaitable<void> {
    auto [secure, err] = co_await handshake(limited(), viewerEnd, kViewerSeed, kSession, publicKeyOf(kHostSeed), false);
    viewer = {secure, err};
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(hostSide());
  tasks.push_back(viewerSide());
  runAll(io, std::move(tasks));
  ASSERT_FALSE(host.err || viewer.err);

  // Writes and reads below per frame. A 128 KiB video packet is nine TLS
  // records: one write, one read. The largest frame (768 KiB and its header)
  // leaves as three pieces of 256 KiB and a last record, and each full piece
  // (262,496 bytes of records) is read in two.
  struct Case {
    std::size_t size;
    int writes;
    int reads;
  };
  // A full piece is 16 records of 16,384 plain bytes, and TLS 1.3 adds 22 to each (5 header, 1
  // content type, 16 tag): 16 x 16,406 = 262,496. The largest frame thus takes 3 + 1 = 4 writes
  // and 3 x 2 + 1 = 7 reads. A change to the size of the pieces or of the read buffer changes
  // these numbers.
  const std::vector<Case> cases = {{128 * 1024, 1, 1}, {kPayloadMax, 4, 7}, {100, 1, 1}};
  for (const Case& c : cases) {
    const Bytes payload = pattern(c.size, 9);
    Packet got;
    // Reset before each round, so the handshake and the earlier frames are not counted.
    sending->writes = 0;
    receiving->reads = 0;
    auto send = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await host.secure->send(*limited(), PacketKind::Video, payload));
    };
    auto receive = [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await viewer.secure->receive(*limited(), got)); };
    std::vector<asio::awaitable<void>> round;
    round.push_back(send());
    round.push_back(receive());
    runAll(io, std::move(round));
    EXPECT_EQ(sending->writes, c.writes) << c.size;
    EXPECT_EQ(receiving->reads, c.reads) << c.size;
    // The counts would mean little if the bytes were wrong, so the content is compared as well.
    EXPECT_EQ(Bytes(got.payload().begin(), got.payload().end()), payload) << c.size;
  }
  host.secure->close();
  viewer.secure->close();
}

TEST_F(SecureTest, FramesLaidOutByTheCallerCrossWithoutACopy) {
  Outcome host;
  Outcome viewer;
  std::tie(host, viewer) = pairedChannel(Carrier::pipe);
  ASSERT_FALSE(host.err || viewer.err);
  const Bytes payload = pattern(kPayloadMax, 5);
  // The caller leaves kPacketHeadroom bytes in front of the payload for the header. Filling them
  // with a value that is not zero shows that sending does not rely on a cleared headroom.
  Bytes frame(kPacketHeadroom, 0xEE);  // whatever the headroom held before
  frame.insert(frame.end(), payload.begin(), payload.end());
  // One byte too short to hold even the header; the next buffer is one byte over the largest
  // payload.
  Bytes tooShort(kPacketHeadroom - 1, 0);
  Bytes tooLarge(kPacketHeadroom + kPayloadMax + 1, 0);
  Packet got;
  auto send = [&]() -> asio::awaitable<void> {
    // The three refusals come before the valid frame, so the single receive also shows that none
    // of them put anything on the wire.
    EXPECT_TRUE((co_await host.secure->sendFrame(*limited(), PacketKind::Video, tooShort)).is(errInvalidPacket));
    EXPECT_TRUE((co_await host.secure->sendFrame(*limited(), PacketKind::Video, tooLarge)).is(errInvalidPacket));
    EXPECT_TRUE((co_await host.secure->sendFrame(*limited(), PacketKind{9}, frame)).is(errInvalidPacket));
    EXPECT_FALSE(co_await host.secure->sendFrame(*limited(), PacketKind::Video, frame));
  };
  auto receive = [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await viewer.secure->receive(*limited(), got)); };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(send());
  tasks.push_back(receive());
  runAll(io, std::move(tasks));
  EXPECT_EQ(got.kind, PacketKind::Video);
  EXPECT_EQ(Bytes(got.payload().begin(), got.payload().end()), payload);
  // Sending must leave the caller's payload bytes as they were. The headroom is not compared,
  // since that part belongs to the channel.
  EXPECT_EQ(Bytes(frame.begin() + kPacketHeadroom, frame.end()), payload);
}

TEST_F(SecureTest, ConcurrentSendersNeverInterleaveWhileTheOtherSideTalksBack) {
  Outcome host;
  Outcome viewer;
  std::tie(host, viewer) = pairedChannel(Carrier::tcp);
  ASSERT_FALSE(host.err || viewer.err);
  constexpr int kEach = 12;
  // More than the 262,144 bytes of one gathered piece, so each frame needs several writes and a
  // second sender has a chance to cut in between them.
  const std::size_t size = 300'000;
  int hostReceived = 0;
  // Both senders together: 2 x 12 = 24 packets, in whatever order they interleave.
  std::vector<Packet> viewerReceived(2 * kEach);

  // Fills whole packets with one value that names the sender, so two frames mixed together would
  // show both values.
  auto sender = [&](std::uint8_t fill) -> asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i)
      EXPECT_FALSE(co_await host.secure->send(*limited(), PacketKind::Video, Bytes(size, fill)));
  };
  auto viewerReads = [&]() -> asio::awaitable<void> {
    for (Packet& p : viewerReceived) EXPECT_FALSE(co_await viewer.secure->receive(*limited(), p));
  };
  auto viewerPings = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i)
      EXPECT_FALSE(co_await viewer.secure->send(*limited(), PacketKind::Ping, pattern(8, 0)));
  };
  // Reading here while both senders are writing makes the host's channel work in both directions
  // at once.
  auto hostReads = [&]() -> asio::awaitable<void> {
    Packet p;
    for (int i = 0; i < kEach; ++i) {
      EXPECT_FALSE(co_await host.secure->receive(*limited(), p));
      // Adds 1 for a ping and 0 for another kind, so a wrong kind shows as a count below kEach.
      hostReceived += p.kind == PacketKind::Ping;
    }
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(sender(0xA1));
  tasks.push_back(sender(0xB2));
  tasks.push_back(viewerReads());
  tasks.push_back(viewerPings());
  tasks.push_back(hostReads());
  runAll(io, std::move(tasks));

  EXPECT_EQ(hostReceived, kEach);
  std::map<std::uint8_t, int> perSender;
  for (const Packet& p : viewerReceived) {
    // An assertion, as the line after it reads the first byte and needs a payload that is not
    // empty.
    ASSERT_EQ(p.payload().size(), size);
    const std::uint8_t fill = p.payload()[0];
    EXPECT_TRUE(std::all_of(p.payload().begin(), p.payload().end(), [fill](std::uint8_t b) { return b == fill; }));
    ++perSender[fill];
  }
  // Twelve from each side, so no sender's packet was lost or counted for the other.
  EXPECT_EQ(perSender[0xA1], kEach);
  EXPECT_EQ(perSender[0xB2], kEach);
}

TEST_F(SecureTest, PacketsThatFillTheConnectionArriveWholeAndInOrder) {
  // A viewer that starts reading late: the connection fills up, so writes are
  // taken only in part at once and the rest of their records follows later.
  Outcome host;
  Outcome viewer;
  std::tie(host, viewer) = pairedChannel(Carrier::tcp);
  ASSERT_FALSE(host.err || viewer.err);
  constexpr int kPackets = 32;
  std::vector<Packet> received(kPackets);
  // Even packets are 128 KiB of video and odd ones 100 + i bytes of data, from 101 to 131. The
  // sixteen large ones make 2 MiB, and the small ones between them show whether the end of a large
  // frame was delayed past its successor.
  auto sizeOf = [](int i) -> std::size_t { return i % 2 ? 100 + static_cast<std::size_t>(i) : 128 * 1024; };
  auto send = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kPackets; ++i) {
      const PacketKind kind = i % 2 ? PacketKind::Data : PacketKind::Video;
      EXPECT_FALSE(co_await host.secure->send(*limited(), kind, pattern(sizeOf(i), static_cast<std::uint8_t>(i))));
    }
  };
  auto receiveLate = [&]() -> asio::awaitable<void> {
    // The host sends during this pause with nobody reading, which is what fills the connection.
    co_await sleepFor(*background, 300ms);
    for (Packet& p : received) EXPECT_FALSE(co_await viewer.secure->receive(*limited(), p));
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(send());
  tasks.push_back(receiveLate());
  runAll(io, std::move(tasks));
  for (int i = 0; i < kPackets; ++i) {
    // The packet number is the seed, so two large packets arriving in the wrong order differ in
    // content though not in size.
    const Bytes want = pattern(sizeOf(i), static_cast<std::uint8_t>(i));
    EXPECT_EQ(Bytes(received[i].payload().begin(), received[i].payload().end()), want) << i;
  }
}

TEST_F(SecureTest, ARecordAlteredOnTheWayFailsEveryLaterReceiveWithItsCause) {
  std::shared_ptr<MiddleStream> tamper;
  // Has to be set before pairedChannel, which hands it on while the pipe is being built.
  tamperViewer = &tamper;
  Outcome host;
  Outcome viewer;
  std::tie(host, viewer) = pairedChannel(Carrier::pipe);
  ASSERT_FALSE(host.err || viewer.err) << host.err.message() << " / " << viewer.err.message();
  ASSERT_TRUE(tamper);
  // From here on, the next read on the viewer's side is altered; the handshake has already passed
  // untouched.
  tamper->armed = true;
  // Takes three records, as two hold 32,768 bytes.
  const Bytes payload = pattern(40000, 9);
  std::vector<Error> results;
  auto send = [&]() -> asio::awaitable<void> {
    // The viewer gives up on the first record, so the host's write may not
    // complete; its outcome does not matter here.
    co_await host.secure->send(*limited(2s), PacketKind::Video, payload);
  };
  auto receive = [&]() -> asio::awaitable<void> {
    // The first read after the flip fails; so does every later one.
    for (int i = 0; i < 2; ++i) {
      Packet p;
      results.push_back(co_await viewer.secure->receive(*limited(), p));
    }
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(send());
  tasks.push_back(receive());
  runAll(io, std::move(tasks));
  // Shows that the byte was really altered, so the errors below do not come from a read that
  // failed for another reason.
  EXPECT_TRUE(tamper->flipped);
  ASSERT_EQ(results.size(), 2u);
  // Both name the cause: the record failed its authentication.
  const boost::system::error_code badRecord(
      static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC)),
      asio::error::get_ssl_category());
  for (const Error& err : results) EXPECT_TRUE(err.hasCode(badRecord)) << err.message();
  // A channel broken by a bad record still closes without an error on either side.
  EXPECT_FALSE(host.secure->close());
  EXPECT_FALSE(viewer.secure->close());
}

TEST_F(SecureTest, CloseReleasesABlockedReceiveWithATimeout) {
  Outcome host;
  Outcome viewer;
  std::tie(host, viewer) = pairedChannel(Carrier::tcp);
  ASSERT_FALSE(host.err || viewer.err);
  Error received;
  Clock::duration blocked{};
  auto receive = [&]() -> asio::awaitable<void> {
    Packet p;
    const auto started = Clock::now();
    // Passes the context without a limit of its own, so apart from the close only the channel's
    // default limit could end this wait.
    received = co_await viewer.secure->receive(*background, p);  // 15 s default limit
    blocked = Clock::now() - started;
  };
  auto closeSoon = [&]() -> asio::awaitable<void> {
    // Gives the receive time to block first; closing earlier would test a receive on a closed
    // channel instead.
    co_await sleepFor(*background, 200ms);
    EXPECT_FALSE(viewer.secure->close());
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(receive());
  tasks.push_back(closeSoon());
  runAll(io, std::move(tasks));
  EXPECT_TRUE(isTimeout(received)) << received.message();
  // Far below the 15 s default, so it was the close that ended the receive and not the limit,
  // although both are reported as a timeout.
  EXPECT_LT(blocked, 2s);

  // Later operations fail at once; a second close reports the closed channel.
  Error sent;
  auto sendAfter = [&]() -> asio::awaitable<void> {
    // Also without a limit of its own: the send has to fail because the channel is closed.
    sent = co_await viewer.secure->send(*background, PacketKind::Ping, {});
  };
  std::vector<asio::awaitable<void>> after;
  after.push_back(sendAfter());
  runAll(io, std::move(after));
  EXPECT_TRUE(isTimeout(sent)) << sent.message();
  // Only the repeated close names the closed channel; the interrupted receive and the later send
  // count as timeouts.
  EXPECT_TRUE(viewer.secure->close().is(errClosed));

  // The peer sees the connection end.
  Error peer;
  auto peerReads = [&]() -> asio::awaitable<void> {
    Packet p;
    peer = co_await host.secure->receive(*limited(), p);
  };
  std::vector<asio::awaitable<void>> last;
  last.push_back(peerReads());
  runAll(io, std::move(last));
  EXPECT_TRUE(isEndOfStream(peer)) << peer.message();
}

// ---- refusals ----

TEST_F(SecureTest, WrongIdentityLengthsFailBeforeAnyByteMoves) {
  struct Case {
    std::string seed, session, key;
  };
  const std::string key = publicKeyOf(kViewerSeed);
  // Each of the first six rows has one wrong length, one below or one above the right one; the
  // last has all three parts empty.
  const std::vector<Case> cases = {
      {std::string(31, 's'), kSession, key},
      {std::string(33, 's'), kSession, key},
      {kHostSeed, kSession.substr(0, 51), key},
      {kHostSeed, kSession + "x", key},
      {kHostSeed, kSession, key.substr(0, 31)},
      {kHostSeed, kSession, key + "x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The same lengths are refused in either role, so the check cannot sit only on the side that
    // writes first.
    for (bool host : {true, false}) {
      // Nobody reads the other end: any write would block until the limit.
      auto ends = makePipe(io.get_executor());
      AnyStream& near = ends.first;
      Error err;
      auto run = [&]() -> asio::awaitable<void> {
        err = (co_await handshake(limited(1s), near, c.seed, c.session, c.key, host)).err;
      };
      std::vector<asio::awaitable<void>> tasks;
      tasks.push_back(run());
      const auto started = Clock::now();
      runAll(io, std::move(tasks));
      EXPECT_TRUE(err.is(errInvalidSessionIdentity))
          << c.seed.size() << "/" << c.session.size() << "/" << c.key.size() << ": " << err.message();
      // Half the context's limit, so the error comes from the length check and not from a
      // handshake that ran out of time.
      EXPECT_LT(Clock::now() - started, 500ms);
    }
  }
}

TEST_F(SecureTest, PeersWithTheWrongIdentityAreRefusedInsideTheHandshake) {
  struct Case {
    const char* name;
    bool refusingHost;  // which side's pinned check refuses
    std::function<Identity()> peerIdentity;
    std::string pinned;  // what the refusing side pins
    Error want;          // empty: the certificate library's signature error
  };
  // A name in the list says which side is wrong, and the flag after it names the other side, the
  // one that refuses. A clock 61 s ahead is too far, while APeerClockADayBehindIsAccepted shows
  // how much is allowed in the other direction.
  std::vector<Case> cases = {
      {"viewer with another key", true, [] { return identityFor(kStrangerSeed); }, publicKeyOf(kViewerSeed),
       errPeerIdentityMismatch},
      {"host with another key", false, [] { return identityFor(kStrangerSeed); }, publicKeyOf(kHostSeed),
       errPeerIdentityMismatch},
      {"viewer with an rsa certificate", true, [&] { return foreignIdentity(KeyHandle(EVP_RSA_gen(2048))); },
       publicKeyOf(kViewerSeed), errPeerIdentityMismatch},
      {"host with an ecdsa certificate", false, [&] { return foreignIdentity(KeyHandle(EVP_EC_gen("P-256"))); },
       publicKeyOf(kHostSeed), errPeerIdentityMismatch},
      {"viewer clock 61 s ahead", true, [] { return identityFor(kViewerSeed, system_clock::now() + 61s); },
       publicKeyOf(kViewerSeed), errPeerIdentityMismatch},
      {"host clock 61 s ahead", false, [] { return identityFor(kHostSeed, system_clock::now() + 61s); },
       publicKeyOf(kHostSeed), errPeerIdentityMismatch},
      {"viewer certificate signed by another key", true,
       [] {
         Identity identity = identityFor(kViewerSeed);
         KeyHandle other;
         EXPECT_FALSE(ed25519FromSeed(std::vector<std::uint8_t>(32, 9), other));
         // Issues a new certificate for the same public key, signed with another one. The pinned
         // key still matches, so only the signature can give it away, and the error is not an
         // identity mismatch.
         EXPECT_FALSE(makeCertificate(identity.key.get(), other.get(), system_clock::now(), identity.cert));
         return identity;
       },
       publicKeyOf(kViewerSeed), Error{}},
  };
  for (const Case& c : cases) {
    Identity peer = c.peerIdentity();
    Identity own = identityFor(c.refusingHost ? kHostSeed : kViewerSeed);
    // The other side pins the refusing side's true key, so it has no objection of its own and the
    // refusal comes from one end only.
    const std::string peerPins = publicKeyOf(c.refusingHost ? kHostSeed : kViewerSeed);
    auto refuser = [&](AnyStream& end) {
      return handshakeWithIdentity(limited(), end, own, kSession, c.pinned, c.refusingHost);
    };
    auto other = [&](AnyStream& end) {
      return handshakeWithIdentity(limited(), end, peer, kSession, peerPins, !c.refusingHost);
    };
    Outcome host;
    Outcome viewer;
    // handshakeBoth takes the host's function first, so the two are swapped when the viewer is the
    // one refusing.
    std::tie(host, viewer) =
        c.refusingHost ? handshakeBoth(Carrier::pipe, refuser, other) : handshakeBoth(Carrier::pipe, other, refuser);
    const Error& refused = c.refusingHost ? host.err : viewer.err;
    const Error& refusedPeer = c.refusingHost ? viewer.err : host.err;
    if (c.want) {
      EXPECT_TRUE(refused.is(c.want)) << c.name << ": " << refused.message();
    } else {
      // With no fixed error to compare, it is enough that the handshake failed and that neither of
      // the two named refusals was reported.
      EXPECT_TRUE(refused && !refused.is(errPeerIdentityMismatch) && !refused.is(errSessionProtocolMissing))
          << c.name << ": " << refused.message();
    }
    // Each of these errors was caused by what the peer presented, so each counts as a stranger's
    // doing.
    EXPECT_TRUE(isStrangersFailure(refused)) << c.name;
    // The refused side never gets a channel either.
    EXPECT_TRUE(refusedPeer) << c.name;
    // Neither side may hold a channel, even if its own part of TLS finished before the refusal
    // arrived.
    EXPECT_FALSE(host.secure || viewer.secure) << c.name;
  }
}

// Both ends of a connection show the same code; a party in the middle,
// pinned by each side in place of the other, leaves them with two different
// codes; and a new connection between the same two keys has a new code.
TEST_F(SecureTest, VerificationCodesAgreeOnlyBetweenTheTwoRealEnds) {
  auto [host, viewer] = pairedChannel(Carrier::tcp);
  ASSERT_FALSE(host.err || viewer.err) << host.err.message() << " / " << viewer.err.message();
  const std::string code = host.secure->verification();
  EXPECT_EQ(code.size(), kVerificationDigits);
  // npos means that no character outside 0 to 9 was found, so a code is digits alone.
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  EXPECT_EQ(viewer.secure->verification(), code);

  // Same keys and same session as before; only the connection is new, so the code cannot be
  // derived from the identities alone.
  auto [hostAgain, viewerAgain] = pairedChannel(Carrier::pipe);
  ASSERT_FALSE(hostAgain.err || viewerAgain.err);
  EXPECT_EQ(hostAgain.secure->verification(), viewerAgain.secure->verification());
  EXPECT_NE(hostAgain.secure->verification(), code);

  // Both real ends pin this key in place of each other's, and that is why the two handshakes below
  // succeed.
  const std::string middleKey = publicKeyOf(kStrangerSeed);
  auto [hostEnd, middleAsViewer] = handshakeBoth(
      Carrier::pipe, [&](AnyStream& end) { return handshake(limited(), end, kHostSeed, kSession, middleKey, true); },
      [&](AnyStream& end) {
        return handshake(limited(), end, kStrangerSeed, kSession, publicKeyOf(kHostSeed), false);
      });
  // A second, separate connection: here the middle plays the host towards the viewer, with the
  // same key as before.
  auto [middleAsHost, viewerEnd] = handshakeBoth(
      Carrier::pipe,
      [&](AnyStream& end) {
        return handshake(limited(), end, kStrangerSeed, kSession, publicKeyOf(kViewerSeed), true);
      },
      [&](AnyStream& end) { return handshake(limited(), end, kViewerSeed, kSession, middleKey, false); });
  // All four ends are content with their own handshake, so the comparison of the codes is what
  // tells this case from a direct connection.
  ASSERT_FALSE(hostEnd.err || middleAsViewer.err || middleAsHost.err || viewerEnd.err);
  EXPECT_EQ(hostEnd.secure->verification().size(), kVerificationDigits);
  EXPECT_NE(hostEnd.secure->verification(), viewerEnd.secure->verification());
  for (const SecurePtr& secure : {host.secure, viewer.secure, hostAgain.secure, viewerAgain.secure, hostEnd.secure,
                                  middleAsViewer.secure, middleAsHost.secure, viewerEnd.secure}) {
    secure->close();
  }
}

TEST_F(SecureTest, APeerClockADayBehindIsAccepted) {
  Outcome host;
  Outcome viewer;
  std::tie(host, viewer) = handshakeBoth(
      Carrier::pipe,
      [this](AnyStream& end) { return handshake(limited(), end, kHostSeed, kSession, publicKeyOf(kViewerSeed), true); },
      [this,
       identity = std::make_shared<Identity>(identityFor(kViewerSeed, system_clock::now() - 23h))](AnyStream& end) {
        // The identity sits in a shared pointer because std::function needs a closure that can be
        // copied; the closure keeps it alive for the whole handshake.
        return handshakeWithIdentity(limited(), end, *identity, kSession, publicKeyOf(kHostSeed), false);
      });
  EXPECT_FALSE(host.err) << host.err.message();
  EXPECT_FALSE(viewer.err) << viewer.err.message();
}

TEST_F(SecureTest, DifferentSessionsCompleteTlsThenMismatchWithoutTheViewerWriting) {
  Outcome host;
  Outcome viewer;
  std::tie(host, viewer) = handshakeBoth(
      Carrier::pipe,
      [this](AnyStream& end) { return handshake(limited(), end, kHostSeed, kSession, publicKeyOf(kViewerSeed), true); },
      [this](AnyStream& end) {
        return handshake(limited(), end, kViewerSeed, kOtherSession, publicKeyOf(kHostSeed), false);
      });
  // Both sides have the right keys, so TLS itself completes; the sessions are compared afterwards,
  // through the bindings sent over it.
  EXPECT_TRUE(viewer.err.is(errSessionContextMismatch)) << viewer.err.message();
  // The host heard nothing back: the viewer closed its end without writing.
  EXPECT_TRUE(isEndOfStream(host.err)) << host.err.message();
}

// A TLS client with the right key that answers the host with the host's own
// binding string, as a peer confused about its role would.
asio::awaitable<HandshakeResult> impostorViewer(AnyStream& end, const Identity& identity, std::string hostKey) {
  // `hostKey` is a parameter by value because the caller passes a temporary, which would be gone
  // when the coroutine resumes.
  PinnedCheck check;
  std::copy(hostKey.begin(), hostKey.end(), check.expected.begin());
  std::optional<asio::ssl::context> settings;
  // Uses the viewer's role and the channel's own TLS settings, so the host finds nothing wrong
  // before the binding arrives.
  EXPECT_FALSE(pinnedConfig(identity, false, check, settings));
  asio::ssl::stream<AnyStream&> tls(end, *settings);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (ec) co_return HandshakeResult{nullptr, Error::fromCode(ec)};
  // `true` asks for the host's binding, where a real viewer would answer with the one for its own
  // role.
  const std::string claim = sessionBinding(kSession, true);
  // The host speaks first: its binding follows a length of four bytes. It is read before the
  // answer goes out, as a real viewer would do.
  Bytes heard(4 + claim.size());
  std::tie(ec, std::ignore) = co_await asio::async_read(tls, asio::buffer(heard), kAwait);
  // The length is written with its highest byte first. Only the last byte is filled in, which
  // holds as long as the binding has at most 255 bytes.
  Bytes frame = {0, 0, 0, static_cast<std::uint8_t>(claim.size())};
  frame.insert(frame.end(), claim.begin(), claim.end());
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(tls, asio::buffer(frame), kAwait);
  co_return HandshakeResult{nullptr, Error::fromCode(ec)};
}

TEST_F(SecureTest, APeerAnsweringWithTheHostRoleIsRefused) {
  Identity viewerIdentity = identityFor(kViewerSeed);
  Outcome host;
  Outcome impostor;
  std::tie(host, impostor) = handshakeBoth(
      Carrier::tcp,
      [this](AnyStream& end) { return handshake(limited(), end, kHostSeed, kSession, publicKeyOf(kViewerSeed), true); },
      [&](AnyStream& end) { return impostorViewer(end, viewerIdentity, publicKeyOf(kHostSeed)); });
  // The impostor got its answer through, so key and TLS were accepted and only the role in the
  // binding was left to refuse.
  EXPECT_FALSE(impostor.err) << impostor.err.message();
  EXPECT_TRUE(host.err.is(errSessionContextMismatch)) << host.err.message();
}

// A TLS 1.3 end that is not the peer channel's own handshake: the test
// chooses its certificate and, as a client, the application protocols it
// offers; as a server it negotiates none.
asio::awaitable<HandshakeResult> plainPeer(AnyStream& end, const Identity* identity, std::string protocols,
                                           bool server) {
  asio::ssl::context settings(server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client);
  // Nothing below TLS 1.3 is offered, so a refusal cannot come from the version.
  SSL_CTX_set_min_proto_version(settings.native_handle(), TLS1_3_VERSION);
  // This end accepts any certificate, which leaves the decision to the peer under test.
  settings.set_verify_mode(asio::ssl::verify_none);
  // A null identity leaves the context without a certificate, so a client then has none to show
  // when the host asks.
  if (identity) {
    SSL_CTX_use_certificate(settings.native_handle(), identity->cert.get());
    SSL_CTX_use_PrivateKey(settings.native_handle(), identity->key.get());
  }
  if (!protocols.empty()) {
    // Expects the ALPN wire form, in which a length byte stands before each name; a bare name
    // would be misread.
    SSL_CTX_set_alpn_protos(settings.native_handle(), reinterpret_cast<const unsigned char*>(protocols.data()),
                            static_cast<unsigned>(protocols.size()));
  }
  asio::ssl::stream<AnyStream&> tls(end, settings);
  auto [ec] =
      co_await tls.async_handshake(server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client, kAwait);
  if (!ec) {
    // TLS 1.3 may let the client finish first; the refusal shows on reading.
    Bytes frame(4);
    std::tie(ec, std::ignore) = co_await asio::async_read(tls, asio::buffer(frame), kAwait);
  }
  co_return HandshakeResult{nullptr, Error::fromCode(ec)};
}

TEST_F(SecureTest, ViewerRefusesAHostThatNegotiatesNoProtocol) {
  Identity hostIdentity = identityFor(kHostSeed);
  Outcome host;
  Outcome viewer;
  std::tie(host, viewer) = handshakeBoth(
      Carrier::pipe, [&](AnyStream& end) { return plainPeer(end, &hostIdentity, "", true); },
      [this](AnyStream& end) {
        // The host shows the right key, so the missing application protocol is the only thing the
        // viewer can object to.
        return handshake(limited(), end, kViewerSeed, kSession, publicKeyOf(kHostSeed), false);
      });
  EXPECT_TRUE(viewer.err.is(errSessionProtocolMissing)) << viewer.err.message();
  EXPECT_TRUE(host.err);
}

TEST_F(SecureTest, HostRefusesClientsWithoutTheProtocolOrACertificate) {
  const std::string alpn(kApplicationProtocol);
  // Puts the length byte in front of the name, as the list in plainPeer needs it.
  const std::string ours = std::string(1, static_cast<char>(alpn.size())) + alpn;
  // The escape is the length, 0x14 = 20, for the 20 characters after it. It ends at the `k`, which
  // is not a hexadecimal digit; a name starting with a to f would be swallowed into the escape.
  const std::string other = "\x14kestrovane-native-v1";
  struct Case {
    const char* name;
    bool withCertificate;
    std::string protocols;
  };
  // Each row lacks one thing and is right in the other, so each shows that a single fault is
  // enough.
  const std::vector<Case> cases = {
      {"no protocol", true, ""},
      {"another protocol", true, other},
      {"no certificate", false, ours},
  };
  Identity viewerIdentity = identityFor(kViewerSeed);
  for (const Case& c : cases) {
    Outcome host;
    Outcome client;
    std::tie(host, client) = handshakeBoth(
        Carrier::pipe,
        [this](AnyStream& end) {
          return handshake(limited(), end, kHostSeed, kSession, publicKeyOf(kViewerSeed), true);
        },
        [&](AnyStream& end) {
          return plainPeer(end, c.withCertificate ? &viewerIdentity : nullptr, c.protocols, false);
        });
    // A missing certificate is reported with the same error as a missing protocol, so callers
    // cannot tell the two apart by it.
    EXPECT_TRUE(host.err.is(errSessionProtocolMissing)) << c.name << ": " << host.err.message();
    EXPECT_TRUE(client.err) << c.name;
  }
}

// ---- the form the connection logic calls ----

TEST_F(SecureTest, HandshakePeerTakesRoleAndSessionFromTheIdentity) {
  const SessionIdentity hostIdentity{kHostSeed, kSession, true};
  const SessionIdentity viewerIdentity{kViewerSeed, kSession, false};
  Outcome host;
  Outcome viewer;
  std::tie(host, viewer) = handshakeBoth(
      Carrier::tcp,
      [&](AnyStream& end) {
        // The stream is moved into the call, which is why handshakeBoth is told not to close `end`
        // afterwards. The last argument is a point in time and not a duration, so it is computed
        // when this side starts.
        return handshakePeer(background, hostIdentity, publicKeyOf(kViewerSeed), std::move(end), Clock::now() + 5s);
      },
      [&](AnyStream& end) {
        return handshakePeer(background, viewerIdentity, publicKeyOf(kHostSeed), std::move(end), Clock::now() + 5s);
      },
      true);
  ASSERT_FALSE(host.err) << host.err.message();
  ASSERT_FALSE(viewer.err) << viewer.err.message();
  Packet got;
  // A handshake without an error is not enough: one packet has to cross to show that the two ends
  // agree on the channel.
  auto ping = [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await host.secure->send(*limited(), PacketKind::Ping, pattern(8, 5)));
  };
  auto receive = [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await viewer.secure->receive(*limited(), got)); };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(ping());
  tasks.push_back(receive());
  runAll(io, std::move(tasks));
  EXPECT_EQ(got.kind, PacketKind::Ping);
}

TEST_F(SecureTest, HandshakePeerGivesUpAtTheDeadlineAndClosesTheConnection) {
  const SessionIdentity hostIdentity{kHostSeed, kSession, true};
  auto ends = makePipe(io.get_executor());
  AnyStream& near = ends.first;
  AnyStream& far = ends.second;
  Error err;
  boost::system::error_code farSaw;
  Clock::duration took{};
  auto host = [&]() -> asio::awaitable<void> {
    const auto started = Clock::now();
    // The context has no limit, so only the deadline passed here can end the wait.
    err = (co_await handshakePeer(background, hostIdentity, publicKeyOf(kViewerSeed), std::move(near),
                                  Clock::now() + 300ms))
              .err;
    took = Clock::now() - started;
  };
  // The peer stays silent; once the host gave up, its end reads as closed.
  auto silentPeer = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 1> byte{};
    // A TLS server sends nothing before the client's hello, so this read gets no data and
    // completes only when the host's end closes.
    std::tie(farSaw, std::ignore) = co_await far.async_read_some(asio::buffer(byte), kAwait);
  };
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(host());
  tasks.push_back(silentPeer());
  runAll(io, std::move(tasks));
  EXPECT_TRUE(isTimeout(err)) << err.message();
  // Slightly under the 300 ms of the deadline, to leave room for the timer; it shows that the host
  // did wait. The upper bound only rules out some longer limit.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // An end of stream, and not a cancelled or pending read, shows that the connection was closed by
  // the call that had taken it.
  EXPECT_EQ(farSaw, asio::error::eof);
}

// Only what the other end sent shows it to be a stranger: TLS the stack
// refuses does; silence, a hang-up or a hello cut short, which a real peer
// on a bad path may also cause, do not.
TEST_F(SecureTest, AFailedHandshakeShowsAStrangerOnlyByWhatItSent) {
  const SessionIdentity hostIdentity{kHostSeed, kSession, true};
  const std::vector<std::uint8_t> emptyHello = {22, 3, 1, 0, 4, 1, 0, 0, 0};
  const std::vector<std::uint8_t> halfHello = {22, 3, 1, 0, 200, 1, 0, 0};
  // The first two cases send nothing, so there is nothing to judge the peer by. The cut hello and
  // the empty one both send bytes, but only the empty one is complete enough for TLS to refuse.
  const struct {
    const char* name;
    std::vector<std::uint8_t> sent;
    bool hangUp;
    bool stranger;
  } cases[] = {
      {"silent", {}, false, false},
      {"hangs up at once", {}, true, false},
      {"hangs up inside its hello", halfHello, true, false},
      {"an empty client hello", emptyHello, false, true},
  };
  for (const auto& c : cases) {
    auto ends = makePipe(io.get_executor());
    Error err;
    auto host = [&]() -> asio::awaitable<void> {
      err = (co_await handshakePeer(background, hostIdentity, publicKeyOf(kViewerSeed), std::move(ends.first),
                                    Clock::now() + 300ms))
                .err;
    };
    auto peer = [&]() -> asio::awaitable<void> {
      // Written before the hang-up, so the host receives the start of the hello first and the end
      // of the stream after it.
      if (!c.sent.empty()) co_await asio::async_write(ends.second, asio::buffer(c.sent), kAwait);
      if (c.hangUp) {
        ends.second.close();
        co_return;
      }
      std::array<std::uint8_t, 512> bytes{};
      // Keeps this end open until the host answers or gives up, so the silent peer does not look
      // like one that hung up. What the read returns does not matter.
      co_await ends.second.async_read_some(asio::buffer(bytes), kAwait);
    };
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(host());
    tasks.push_back(peer());
    runAll(io, std::move(tasks));
    EXPECT_TRUE(err) << c.name;
    // The handshake fails in each case; what differs is whether the failure may be blamed on a
    // stranger.
    EXPECT_EQ(isStrangersFailure(err), c.stranger) << c.name << ": " << err.message();
  }
}

}  // namespace
}  // namespace kv::transport
