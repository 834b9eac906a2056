#pragma once

// The peer channel's TLS connection: OpenSSL over any AnyStream (a TCP
// socket, the relay carrier, an in-memory pipe), itself a StreamImpl so that
// the frame wire runs over it like over any other stream.
//
// OpenSSL reads and writes memory only: ciphertext read ahead from the stream
// below, and records waiting to go below (TlsBuffers). This connection moves
// those bytes to and from the stream below, so the records pass through no
// other buffer on their way.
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

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>

#include "transport/async/stream.h"
#include "transport/protocol/pinned.h"

namespace kv::transport {

// The bytes OpenSSL exchanges with the stream below: ciphertext read ahead
// and not yet decrypted, and records encrypted and not yet written.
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

class TlsConnection final : public StreamImpl, public std::enable_shared_from_this<TlsConnection> {
 public:
  // `check` is the state the pinned check of `settings` was bound to; the
  // connection keeps it alive for as long as the TLS stack may call it.
  TlsConnection(boost::asio::ssl::context& settings, std::unique_ptr<PinnedCheck> check, AnyStream& next);

  const PinnedCheck& check() const { return *check_; }

  // Runs the TLS handshake on the stream given at construction, as the
  // server (the host) or the client. Completes with asio's TLS error codes:
  // the stack's own (asio::error::get_ssl_category()), stream_truncated
  // when the stream below ends first, or the stream's error.
  template <class Token>
  auto asyncHandshake(bool server, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, bool asServer) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto executor = boost::asio::get_associated_executor(handler, next_->get_executor());
          startHandshake(
              asServer, slot,
              completeOn(executor, [handler = std::move(handler)](const boost::system::error_code& ec,
                                                                  std::size_t) mutable { std::move(handler)(ec); }));
        },
        token, server);
  }

  // Takes ownership of the stream borrowed at construction (which must be
  // `next` itself, moved); no operation may be pending.
  void adopt(AnyStream&& next);

  // Fills `out` with keying material exported from the completed handshake
  // under `label` (RFC 8446 section 7.5, no context). False before the
  // handshake is complete or when the stack refuses.
  bool exportKeyingMaterial(std::string_view label, std::span<std::uint8_t> out);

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
  Clock::duration drainDelay(std::size_t next) override { return next_->drainDelay(next); }
  bool linkFigures(LinkFigures& out) override { return next_->linkFigures(out); }
  // Fails pending and later operations and closes the stream below, when
  // owned. Safe to call more than once.
  void close() override;
  bool isOpen() const override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;
  Error failure() const override { return next_->failure(); }

 private:
  void startHandshake(bool server, boost::asio::cancellation_slot slot, IoHandler handler);
  // One turn of the handshake: lets OpenSSL go as far as the bytes at hand
  // allow, writes what it produced, then reads more or completes.
  void handshakeStep(boost::asio::cancellation_slot slot, IoHandler handler);
  // What a failed OpenSSL call (returning `result`) means, as asio's TLS
  // stream would report it; would_block when it waits for bytes from below.
  // A fatal failure is kept in `broken_`.
  boost::system::error_code sslFailure(int result);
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
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL, FreeSsl> ssl_;
  bool expired_ = false;
  // The stack's first fatal failure; every later read and write reports it.
  boost::system::error_code broken_;
};

}  // namespace kv::transport
