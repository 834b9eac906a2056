/*
 * Exercises length-prefixed framing by running StreamWire reads and writes against two kinds of
 * peer: an in-memory pipe and a stream that records what it is given. Every operation under test
 * is a coroutine that runTask drives to completion on the fixture's io_context. A pipe peer is
 * spawned detached on that same context before the call, so it makes progress only while runTask
 * is running it. Streams and pipe ends are passed by reference and have to outlive the coroutines
 * that use them.
 */
#include "transport/protocol/wire.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs `task` to completion on `io`, bounded in time.
template <class T>
T runTask(asio::io_context& io, asio::awaitable<T> task) {
  // Stays empty until the completion handler runs, which tells a task that never finished from one
  // that returned a default value.
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    // Rethrowing here carries the exception out through run_for into the calling test.
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  // A context that ran out of work stays stopped, and run_for would then return at once. Tests
  // call runTask repeatedly on one context, so it is rearmed each time.
  io.restart();
  io.run_for(30s);
  EXPECT_TRUE(result.has_value()) << "task did not finish";
  return result ? std::move(*result) : T{};
}

// Takes the bytes by value so that the coroutine frame owns them while the write is suspended; the
// stream is only referenced.
asio::awaitable<Error> writeRaw(AnyStream& stream, Bytes bytes) {
  // as_tuple delivers the error code as a value instead of throwing it, so a failed write comes
  // back as an Error.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return Error::fromCode(ec);
}

// Records what is written to it; from the `acceptOnly`-th call on it accepts
// nothing (without reporting an error).
class RecordingStream final : public StreamImpl {
 public:
  RecordingStream(asio::any_io_executor executor, int acceptCalls, std::size_t chunk)
      : executor_(std::move(executor)), acceptCalls_(acceptCalls), chunk_(chunk) {}
  void readSome(asio::mutable_buffer, asio::cancellation_slot, IoHandler handler) override {
    // Reads end at once with eof and no data, as only the write side is recorded.
    complete(std::move(handler), asio::error::eof, 0);
  }
  void writeSome(asio::const_buffer buffer, asio::cancellation_slot, IoHandler handler) override {
    ++calls;
    // The counter has already been raised, so acceptCalls_ = 1 lets the first call take up to
    // chunk_ bytes and gives every later call 0.
    std::size_t n = calls <= acceptCalls_ ? std::min(chunk_, buffer.size()) : 0;
    const auto* data = static_cast<const std::uint8_t*>(buffer.data());
    // The bytes are copied before the handler is posted, so the record doesn't depend on the
    // caller's buffer staying alive.
    written.insert(written.end(), data, data + n);
    complete(std::move(handler), {}, n);
  }
  void close() override {}
  bool isOpen() const override { return true; }
  std::string localAddress() const override { return "test"; }
  std::string remoteAddress() const override { return "test"; }

  int calls = 0;
  Bytes written;

 private:
  // Posts the handler instead of calling it, so it never runs inside readSome or writeSome, as
  // asynchronous callers expect.
  void complete(IoHandler handler, boost::system::error_code ec, std::size_t n) {
    asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
  }
  asio::any_io_executor executor_;
  int acceptCalls_;
  std::size_t chunk_;
};

class WireTest : public ::testing::Test {
 protected:
  // Declared before background, which takes its executor from it during member initialization.
  asio::io_context io;
  ContextPtr background = Context::background(io.get_executor());
};

TEST_F(WireTest, HeaderLengthsAreCheckedBeforeTheBodyIsRead) {
  struct Case {
    Bytes header;
    std::size_t body;  // bytes the peer sends after the header
    bool accepted;
  };
  // The length is big-endian: 00 0C 00 00 is 12 * 65536 = 786432, equal to kPacketMax, and one
  // more is refused. The refused cases send no body and leave the pipe open, so a reader that
  // waited for the body would not report errInvalidFrameSize.
  const std::vector<Case> cases = {
      {{0x00, 0x0C, 0x00, 0x00}, kPacketMax, true}, {{0x00, 0x00, 0x00, 0x01}, 1, true},
      {{0x00, 0x0C, 0x00, 0x01}, 0, false},         {{0x00, 0x00, 0x00, 0x00}, 0, false},
      {{0x01, 0x00, 0x00, 0x01}, 0, false},         {{0x80, 0x00, 0x00, 0x00}, 0, false},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0, false},
  };
  for (const Case& c : cases) {
    auto [near, far] = makePipe(io.get_executor());
    Bytes frame = c.header;
    // Truncated to a byte, i * 7 gives neighbouring bytes different values, so a shifted or
    // misplaced body fails the comparison.
    for (std::size_t i = 0; i < c.body; ++i) frame.push_back(static_cast<std::uint8_t>(i * 7));
    asio::co_spawn(io, writeRaw(far, frame), asio::detached);

    FrameBuffer body;
    Error err = runTask(io, StreamWire{&near}.read(*background, body));
    if (c.accepted) {
      ASSERT_FALSE(err) << err.message();
      ASSERT_EQ(body.size(), c.body);
      EXPECT_TRUE(std::equal(body.bytes().begin(), body.bytes().end(), frame.begin() + 4));
    } else {
      EXPECT_TRUE(err.is(errInvalidFrameSize)) << int(c.header[0]) << " " << err.message();
    }
  }
}

TEST_F(WireTest, FramesRoundTripAndEachGoesOutInOneWrite) {
  for (std::size_t size : {std::size_t{1}, std::size_t{5}, kPacketMax}) {
    // One accepting call of unlimited size: if header and body went out separately, the second
    // call would get 0 bytes and the count would be 2.
    auto impl = std::make_shared<RecordingStream>(io.get_executor(), 1, SIZE_MAX);
    AnyStream recorder(io.get_executor(), impl);
    Bytes body(size, 0xAB);
    ASSERT_FALSE(runTask(io, StreamWire{&recorder}.write(*background, body)));
    EXPECT_EQ(impl->calls, 1);
    ASSERT_EQ(impl->written.size(), size + 4);
    // The top length byte is zero for every permitted size, since kPacketMax fits in 24 bits.
    EXPECT_EQ(impl->written[0], 0);
    EXPECT_EQ(impl->written[1], (size >> 16) & 0xFF);
    EXPECT_EQ(impl->written[2], (size >> 8) & 0xFF);
    EXPECT_EQ(impl->written[3], size & 0xFF);

    auto [near, far] = makePipe(io.get_executor());
    // Feeds the recorded frame to a reader, so both directions must agree on the format.
    asio::co_spawn(io, writeRaw(far, impl->written), asio::detached);
    FrameBuffer read;
    ASSERT_FALSE(runTask(io, StreamWire{&near}.read(*background, read)));
    EXPECT_EQ(Bytes(read.bytes().begin(), read.bytes().end()), body);
  }
}

TEST_F(WireTest, OversizedOrEmptyBodiesAreRefusedWithoutWriting) {
  auto impl = std::make_shared<RecordingStream>(io.get_executor(), 1, SIZE_MAX);
  AnyStream recorder(io.get_executor(), impl);
  StreamWire wire{&recorder};
  EXPECT_TRUE(runTask(io, wire.write(*background, {})).is(errInvalidFrameSize));
  EXPECT_TRUE(runTask(io, wire.write(*background, Bytes(kPacketMax + 1))).is(errInvalidFrameSize));
  // writeFrame takes a buffer whose first 4 bytes are room for the header, so 4 bytes in total
  // means an empty body.
  Bytes headerOnly(4);
  EXPECT_TRUE(runTask(io, wire.writeFrame(*background, headerOnly)).is(errInvalidFrameSize));
  Bytes tooLong(4 + kPacketMax + 1);
  EXPECT_TRUE(runTask(io, wire.writeFrame(*background, tooLong)).is(errInvalidFrameSize));
  EXPECT_EQ(impl->calls, 0);
}

TEST_F(WireTest, WriteFrameFillsInTheHeaderOverWhateverWasThere) {
  auto impl = std::make_shared<RecordingStream>(io.get_executor(), 1, SIZE_MAX);
  AnyStream recorder(io.get_executor(), impl);
  Bytes frame = {0xEE, 0xEE, 0xEE, 0xEE, 'h', 'i'};
  ASSERT_FALSE(runTask(io, StreamWire{&recorder}.writeFrame(*background, frame)));
  // The length excludes the header: 6 bytes in the buffer minus 4 gives 2.
  EXPECT_EQ(impl->written, (Bytes{0, 0, 0, 2, 'h', 'i'}));
}

TEST_F(WireTest, PartialAcceptanceWithoutAnErrorIsAShortWrite) {
  // The first call takes 100 of the 1004 frame bytes and any later one takes 0 without an error,
  // so the wire itself must notice the shortfall.
  auto impl = std::make_shared<RecordingStream>(io.get_executor(), 1, 100);
  AnyStream partial(io.get_executor(), impl);
  Error err = runTask(io, StreamWire{&partial}.write(*background, Bytes(1000, 1)));
  EXPECT_TRUE(err.is(errShortWrite)) << err.message();
  EXPECT_EQ(err.message(), "short write");
}

TEST_F(WireTest, CleanCloseBetweenFramesDiffersFromACutInsideOne) {
  struct Case {
    const char* name;
    Bytes sent;
    bool clean;
  };
  // Only a close before the first header byte counts as clean. The last case announces 8 body
  // bytes and delivers 2.
  const std::vector<Case> cases = {
      {"between frames", {}, true},
      {"after two header bytes", {0x00, 0x00}, false},
      {"inside the body", {0x00, 0x00, 0x00, 0x08, 'a', 'b'}, false},
  };
  for (const Case& c : cases) {
    auto [near, far] = makePipe(io.get_executor());
    // The lambda captures nothing, because its coroutine may resume after the closure is gone; the
    // bytes travel as a by-value parameter.
    auto sendThenClose = [](AnyStream& stream, Bytes bytes) -> asio::awaitable<void> {
      if (!bytes.empty()) co_await writeRaw(stream, bytes);
      // Closing follows the awaited write, so the reader gets the partial frame before the end of
      // the stream.
      stream.close();
    };
    asio::co_spawn(io, sendThenClose(far, c.sent), asio::detached);
    FrameBuffer body;
    Error err = runTask(io, StreamWire{&near}.read(*background, body));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(isEndOfStream(err), c.clean) << c.name << ": " << err.message();
    EXPECT_EQ(isUnexpectedEnd(err), !c.clean) << c.name << ": " << err.message();
  }
}

TEST_F(WireTest, TimeLimitsComeFromTheContextOrTheDefaults) {
  auto [near, far] = makePipe(io.get_executor());
  StreamWire wire{&near};

  // A deadline on the context is used as it is, however short.
  auto started = Clock::now();
  auto limited = Context::withTimeout(background, 150ms);
  FrameBuffer body;
  Error err = runTask(io, wire.read(*limited, body));
  auto waited = Clock::now() - started;
  EXPECT_TRUE(isTimeout(err)) << err.message();
  // The lower bound leaves 10 ms of slack below the 150 ms deadline, and the upper one shows that
  // the longer default was not applied.
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 2s);

  // Without one, a write nobody reads gives up after the 5 s default.
  started = Clock::now();
  // The far end stays open but never reads, so only the time limit can end this write. The wait is
  // real time and makes this test take about five seconds.
  err = runTask(io, wire.write(*background, Bytes(10, 1)));
  waited = Clock::now() - started;
  EXPECT_TRUE(isTimeout(err)) << err.message();
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 7s);
}

}  // namespace
}  // namespace kv::transport
