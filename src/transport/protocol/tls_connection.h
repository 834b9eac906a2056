#pragma once

// The peer channel's TLS connection: asio::ssl over any AnyStream (a TCP
// socket, the relay carrier, an in-memory pipe), itself a StreamImpl so that
// the frame wire runs over it like over any other stream.
//
// It borrows the underlying stream during the handshake and the session
// binding, and takes it over only once the channel is complete, so a failed
// handshake leaves the caller's stream to the caller.
//
// Differences from the stream below it:
//   - a write call writes the whole buffer (TLS records are never split
//     between two callers' writes);
//   - after `close` every pending and later operation fails with a time-out
//     (asio timed_out), the way a deadline set to the present moment would;
//   - the peer ending the TCP stream without a TLS close alert reads as a
//     plain end of stream: the frame wire above decides whether the cut fell
//     inside a frame;
//   - once the handshake is done, a write is encrypted at once, record after
//     record, and reaches the stream below as one write per 256 KiB of plain
//     text (over the relay one message per video packet instead of nine, over
//     TCP one send);
//   - reads take up to kReadAhead bytes from the stream below at a time and a
//     read call decrypts every record that is already there, up to the size
//     of the caller's buffer: a video packet costs one or two reads below and
//     one wake-up of the loop, not one of each per 16 KiB record.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "transport/async/stream.h"
#include "transport/protocol/pinned.h"

namespace kv::transport {

// The bytes the TLS stack exchanges with the stream below outside the
// handshake: ciphertext read ahead and not yet decrypted, and records
// encrypted and not yet written.
struct TlsBuffers {
  static constexpr std::size_t kReadAhead = 160 * 1024;  // a video packet's records, and then some

  // Read ahead: [inStart, inEnd) of `in` is still to be decrypted. `inError`
  // is how the stream below ended, given out once those bytes are used up.
  std::unique_ptr<char[]> in;
  std::size_t inStart = 0;
  std::size_t inEnd = 0;
  boost::system::error_code inError;
  // Encrypted records waiting to go below, and those being written (from
  // `sendingFrom` on, when a write that did not wait left part of them).
  std::vector<char> out;
  std::vector<char> sending;
  std::size_t sendingFrom = 0;
};

// A non-owning handle on the stream below TLS; it can be pointed at the
// stream's final home without disturbing the TLS state above it.
// Asynchronous operations (the handshake's) go to the stream itself.
// Synchronous ones (the encryption and decryption that follow) never block:
// a write is appended to the outgoing records, a read is served from the
// bytes read ahead, or fails with would_block when there are none.
class BorrowedStream {
 public:
  using executor_type = AnyStream::executor_type;
  using lowest_layer_type = BorrowedStream;

  BorrowedStream(AnyStream* stream, TlsBuffers* buffers) : stream_(stream), buffers_(buffers) {}
  executor_type get_executor() const { return stream_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  AnyStream& stream() { return *stream_; }
  void reseat(AnyStream* stream) { stream_ = stream; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return stream_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return stream_->async_write_some(buffers, std::forward<Token>(token));
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    TlsBuffers& b = *buffers_;
    if (b.inStart == b.inEnd) {
      ec = b.inError ? b.inError : boost::asio::error::would_block;
      return 0;
    }
    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(b.in.get() + b.inStart, b.inEnd - b.inStart));
    b.inStart += n;
    if (b.inStart == b.inEnd) b.inStart = b.inEnd = 0;
    ec = {};
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    std::size_t size = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer piece(*it);
      const char* bytes = static_cast<const char*>(piece.data());
      buffers_->out.insert(buffers_->out.end(), bytes, bytes + piece.size());
      size += piece.size();
    }
    ec = {};
    return size;
  }

 private:
  AnyStream* stream_;
  TlsBuffers* buffers_;
};

class TlsConnection final : public StreamImpl, public std::enable_shared_from_this<TlsConnection> {
 public:
  using TlsStream = boost::asio::ssl::stream<BorrowedStream>;

  // `check` is the state the pinned check of `settings` was bound to; the
  // connection keeps it alive for as long as the TLS stack may call it.
  TlsConnection(boost::asio::ssl::context& settings, std::unique_ptr<PinnedCheck> check, AnyStream& next);

  TlsStream& tls() { return tls_; }
  const PinnedCheck& check() const { return *check_; }

  // Takes ownership of the stream borrowed at construction (which must be
  // `next` itself, moved); no operation may be pending.
  void adopt(AnyStream&& next);

  void readSome(boost::asio::mutable_buffer buffer, boost::asio::cancellation_slot slot, IoHandler handler) override;
  // An empty write completes once the records of earlier writes are all
  // below.
  void writeSome(boost::asio::const_buffer buffer, boost::asio::cancellation_slot slot, IoHandler handler) override;
  // Decrypts the records already read ahead.
  std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) override;
  // Encrypts all of `buffer` (at most one piece of 256 KiB, and only while no
  // write below is under way) and hands the records to the stream below
  // without waiting; what it does not take is pending until the next write.
  std::size_t writeNow(boost::asio::const_buffer buffer, boost::system::error_code& ec) override;
  bool writePending() const override { return !buffers_.sending.empty(); }
  // Fails pending and later operations and closes the stream below, when
  // owned. Safe to call more than once.
  void close() override;
  bool isOpen() const override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;
  Error failure() const override { return next_->failure(); }

 private:
  boost::system::error_code outcome(boost::system::error_code ec) const;
  void failLater(IoHandler handler);
  void completeLater(IoHandler handler, boost::system::error_code ec, std::size_t bytes);
  // Decrypts what has been read ahead into `buffer`, as much as fits: the
  // bytes, or the error that stopped the first record (would_block when more
  // must be read from below first).
  std::size_t decrypt(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
  // Encrypts `plain` and makes its records (behind any a read produced) the
  // ones to write below next; nothing may be pending below.
  boost::system::error_code seal(boost::asio::const_buffer plain);
  // Reads from below until `buffer` gets at least one byte or an error.
  void fill(boost::asio::mutable_buffer buffer, boost::asio::cancellation_slot slot, IoHandler handler);
  // Writes `buffer` from offset `done` on, one piece of plain text at a time.
  void writePiece(boost::asio::const_buffer buffer, std::size_t done, boost::asio::cancellation_slot slot,
                  IoHandler handler);

  std::unique_ptr<PinnedCheck> check_;
  std::unique_ptr<AnyStream> owned_;
  AnyStream* next_;
  TlsBuffers buffers_;
  TlsStream tls_;
  bool expired_ = false;
};

}  // namespace kv::transport
