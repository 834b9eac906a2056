#pragma once

// StreamWire cuts a reliable byte stream into length-prefixed frames: a
// 4-byte big-endian body length N (1 <= N <= kPacketMax), then N body bytes.
// It never reads ahead (each read consumes exactly one frame), so the layer
// above may stop at any frame boundary, and it sends each frame with a single
// write call so that frames from serialised writers never interleave.
//
// Lengths are checked before anything is allocated or written. Every
// operation carries a time limit: the context's deadline, or a default when
// the context has none. The context's cancellation also ends a pending
// operation; the stream is not usable afterwards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "transport/async/context.h"
#include "transport/async/error.h"
#include "transport/async/stream.h"

namespace kv::transport {

// Largest frame body: 768 KiB. The first header byte is therefore always 0.
inline constexpr std::size_t kPacketMax = 0xC0000;
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr Clock::duration kDefaultReadTimeout = std::chrono::seconds(15);
inline constexpr Clock::duration kDefaultWriteTimeout = std::chrono::seconds(5);

extern const Error errInvalidFrameSize;  // "invalid frame size"
extern const Error errShortWrite;        // "short write"

// Decodes a frame header; empty when the length is out of range.
std::optional<std::size_t> frameBodySize(std::span<const std::uint8_t, kFrameHeaderSize> header);

// Completion condition for asio::async_write that lets one write call take
// the whole buffer (asio's default cuts it into 64 KiB calls). The write
// still stops when a call accepts no bytes.
std::size_t wholeBuffer(const boost::system::error_code& ec, std::size_t written);

// A heap buffer of exactly `size()` bytes, left uninitialised on allocation
// because it is always filled from the stream right away.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  // new[] without "()" leaves the bytes uninitialised (what
  // make_unique_for_overwrite does, which libc++ 14 lacks).
  explicit FrameBuffer(std::size_t size) : data_(new std::uint8_t[size]), size_(size) {}
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

struct StreamWire {
  // Not owned: the wire never closes it.
  AnyStream* conn = nullptr;

  // Reads one frame; `body` holds exactly its N bytes on success. A stream
  // that ends before the first header byte gives end of stream (asio eof);
  // one that ends inside a header or body gives errUnexpectedEof.
  boost::asio::awaitable<Error> read(Context& context, FrameBuffer& body) const;

  // Frames `body` (1 to kPacketMax bytes; copied) and writes it.
  boost::asio::awaitable<Error> write(Context& context, std::span<const std::uint8_t> body) const;

  // Writes a frame laid out by the caller: kFrameHeaderSize reserved bytes,
  // then the body. Fills in the header itself and writes the whole buffer
  // with one write call; fewer bytes written without an error is
  // errShortWrite.
  boost::asio::awaitable<Error> writeFrame(Context& context, std::span<std::uint8_t> frame) const;
};

}  // namespace kv::transport
