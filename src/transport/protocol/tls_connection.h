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
//   - a write larger than one record reaches the stream below as one write
//     per 256 KiB of plain text, not one per 16 KiB record: the records are
//     gathered first (one copy). Over the relay that is one message per video
//     packet instead of nine, over TCP one send.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "transport/async/stream.h"
#include "transport/protocol/pinned.h"

namespace kv::transport {

// Encrypted records held back while one large write is under way, so that
// they go below as one write.
struct RecordGather {
  bool active = false;
  std::vector<char> bytes;
};

// A non-owning handle on the stream below TLS; it can be pointed at the
// stream's final home without disturbing the TLS state above it. While its
// gather is active, writes are appended to it and complete at once.
class BorrowedStream {
 public:
  using executor_type = AnyStream::executor_type;
  using lowest_layer_type = BorrowedStream;

  BorrowedStream(AnyStream* stream, RecordGather* gather) : stream_(stream), gather_(gather) {}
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
    if (!gather_->active) return stream_->async_write_some(buffers, std::forward<Token>(token));
    std::size_t size = boost::asio::buffer_size(buffers);
    std::size_t start = gather_->bytes.size();
    gather_->bytes.resize(start + size);
    boost::asio::buffer_copy(boost::asio::buffer(gather_->bytes.data() + start, size), buffers);
    return boost::asio::post(get_executor(),
                             boost::asio::append(std::forward<Token>(token), boost::system::error_code{}, size));
  }

 private:
  AnyStream* stream_;
  RecordGather* gather_;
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

  void readSome(boost::asio::mutable_buffer buffer, boost::asio::cancellation_slot slot,
                IoHandler handler) override;
  void writeSome(boost::asio::const_buffer buffer, boost::asio::cancellation_slot slot,
                 IoHandler handler) override;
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
  // Writes `buffer` from offset `done` on, one gathered piece at a time.
  void writeGathered(boost::asio::const_buffer buffer, std::size_t done, boost::asio::cancellation_slot slot,
                     IoHandler handler);

  std::unique_ptr<PinnedCheck> check_;
  std::unique_ptr<AnyStream> owned_;
  AnyStream* next_;
  RecordGather gather_;
  TlsStream tls_;
  bool expired_ = false;
};

}  // namespace kv::transport
