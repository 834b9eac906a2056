/*
 * Moves length-prefixed frames over an AnyStream, trying the stream's immediate calls first and
 * waiting in the event loop only for what is left. Reading fetches the 4-byte header, checks the
 * length it gives, then fetches exactly that many bytes. Both ways of writing end in writeFrame,
 * which fills in the header. No state is kept between calls, so two reads or two writes must not
 * overlap on one stream: each would take or send parts of the other's frame.
 */
#include "transport/protocol/wire.h"

#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kv::transport {

namespace asio = boost::asio;

const Error errInvalidFrameSize = Error::make("invalid frame size");
const Error errShortWrite = Error::make("short write");

namespace {

// With as_tuple a failure comes back from co_await as an error code; use_awaitable alone would
// throw it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The context's own deadline governs when it has one; otherwise the default.
std::optional<Clock::time_point> limitFor(const Context& context, Clock::duration fallback) {
  if (context.deadline()) return std::nullopt;
  return Clock::now() + fallback;
}

// A stream that ends after part of a unit was read has been cut off.
Error cutOff(const OperationGuard& guard, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return errUnexpectedEof;
  return guard.result(ec);
}

// Fills `buffer`: first from what the stream has at hand, which costs no
// trip through the event loop, then by waiting for the rest. Returns the
// error that stopped it and the bytes read.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readFull(AnyStream& conn,
                                                                            asio::mutable_buffer buffer,
                                                                            OperationGuard& guard) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    boost::system::error_code ec;
    const std::size_t n = conn.readNow(buffer + got, ec);
    // Zero bytes without an error also means nothing is at hand; without that test the loop would
    // spin here instead of waiting.
    if (ec == asio::error::would_block || (!ec && n == 0)) break;
    if (ec) co_return std::make_pair(ec, got);
    got += n;
  }
  if (got == buffer.size()) co_return std::make_pair(boost::system::error_code{}, got);
  auto [ec, n] = co_await asio::async_read(conn, buffer + got, guard.bind(kAwait));
  co_return std::make_pair(ec, got + n);
}

}  // namespace

std::size_t wholeBuffer(const boost::system::error_code& ec, std::size_t) {
  // The maximum sets no limit of its own, so asio offers all that remains; 0 tells it to stop.
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

std::optional<std::size_t> frameBodySize(std::span<const std::uint8_t, kFrameHeaderSize> header) {
  // Widened before shifting, as a byte of 128 or more shifted by 24 would overflow int. Header 00
  // 0C 00 00 gives 786432, which is kPacketMax and accepted; 00 0C 00 01 is refused.
  const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (size == 0 || size > kPacketMax) return std::nullopt;
  return size;
}

asio::awaitable<Error> StreamWire::read(Context& context, FrameBuffer& body) const {
  OperationGuard guard(context, limitFor(context, kDefaultReadTimeout));
  if (Error err = guard.error()) co_return err;

  std::array<std::uint8_t, kFrameHeaderSize> header{};
  auto [headerError, got] = co_await readFull(*conn, asio::buffer(header), guard);
  if (headerError) {
    // An end of stream with no header byte read falls between two frames and stays a plain eof;
    // after one to three bytes it is a cut frame.
    co_return streamFailure(*conn, got == 0 ? guard.result(headerError) : cutOff(guard, headerError));
  }

  const std::optional<std::size_t> size = frameBodySize(header);
  if (!size) co_return errInvalidFrameSize;

  FrameBuffer frame(*size);
  auto [bodyError, read] = co_await readFull(*conn, asio::buffer(frame.data(), frame.size()), guard);
  if (bodyError) co_return streamFailure(*conn, cutOff(guard, bodyError));
  // Handed over only when complete, so a failed read leaves the caller's `body` unchanged.
  body = std::move(frame);
  co_return Error{};
}

asio::awaitable<Error> StreamWire::write(Context& context, std::span<const std::uint8_t> body) const {
  if (body.empty() || body.size() > kPacketMax) co_return errInvalidFrameSize;
  FrameBuffer frame(kFrameHeaderSize + body.size());
  std::memcpy(frame.data() + kFrameHeaderSize, body.data(), body.size());
  co_return co_await writeFrame(context, frame.bytes());
}

asio::awaitable<Error> StreamWire::writeFrame(Context& context, std::span<std::uint8_t> frame) const {
  // The first test refuses an empty body and also keeps the subtraction in the second from
  // wrapping below zero.
  if (frame.size() <= kFrameHeaderSize || frame.size() - kFrameHeaderSize > kPacketMax) {
    co_return errInvalidFrameSize;
  }
  const auto size = static_cast<std::uint32_t>(frame.size() - kFrameHeaderSize);
  // Big-endian: a body of 300 bytes gives 00 00 01 2C.
  frame[0] = static_cast<std::uint8_t>(size >> 24);
  frame[1] = static_cast<std::uint8_t>(size >> 16);
  frame[2] = static_cast<std::uint8_t>(size >> 8);
  frame[3] = static_cast<std::uint8_t>(size);

  OperationGuard guard(context, limitFor(context, kDefaultWriteTimeout));
  if (Error err = guard.error()) co_return err;
  // What the stream takes at once costs no trip through the event loop.
  boost::system::error_code now;
  const std::size_t taken = conn->writeNow(asio::buffer(frame.data(), frame.size()), now);
  // would_block is no failure here: whatever was not taken goes through the waiting write below.
  if (now && now != asio::error::would_block) co_return streamFailure(*conn, Error::fromCode(now));
  if (taken == frame.size()) {
    if (!conn->writePending()) co_return Error{};
    // The stream took every byte but still holds some of them; the empty write completes once
    // those are below, so success is not reported early.
    auto [flushError, none] = co_await conn->async_write_some(asio::const_buffer(), guard.bind(kAwait));
    if (flushError) co_return streamFailure(*conn, guard.result(flushError));
    co_return Error{};
  }
  // Continues after the part already taken: if writeNow took 256 KiB of a 300 KiB frame, this
  // sends the last 44 KiB.
  auto [ec, written] = co_await asio::async_write(*conn, asio::buffer(frame.data() + taken, frame.size() - taken),
                                                  wholeBuffer, guard.bind(kAwait));
  if (ec) co_return streamFailure(*conn, guard.result(ec));
  // async_write also ends without an error when a call accepts no bytes, so the count has to be
  // checked.
  if (taken + written < frame.size()) co_return errShortWrite;
  co_return Error{};
}

}  // namespace kv::transport
