#include "transport/protocol/tls_connection.h"

#include "transport/protocol/wire.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

namespace kv::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Plain text encrypted into one write below: a 128 KiB video packet with its
// frame header fits, and its records stay far below the relay's message limit.
constexpr std::size_t kGatherPlain = 256 * 1024;
}  // namespace

TlsConnection::TlsConnection(asio::ssl::context& settings, std::unique_ptr<PinnedCheck> check, AnyStream& next)
    : check_(std::move(check)), next_(&next), tls_(BorrowedStream(&next, &buffers_), settings) {
  // Left uninitialised: only the pages that reads reach are ever touched.
  buffers_.in.reset(new char[TlsBuffers::kReadAhead]);
}

void TlsConnection::adopt(AnyStream&& next) {
  owned_ = std::make_unique<AnyStream>(std::move(next));
  next_ = owned_.get();
  tls_.next_layer().reseat(next_);
}

error_code TlsConnection::outcome(error_code ec) const {
  if (ec && expired_) return asio::error::timed_out;
  if (ec == asio::ssl::error::stream_truncated) return asio::error::eof;
  return ec;
}

void TlsConnection::failLater(IoHandler handler) { completeLater(std::move(handler), asio::error::timed_out, 0); }

void TlsConnection::completeLater(IoHandler handler, error_code ec, std::size_t bytes) {
  asio::post(next_->get_executor(), [handler = std::move(handler), ec, bytes]() mutable { handler(ec, bytes); });
}

std::size_t TlsConnection::decrypt(asio::mutable_buffer buffer, error_code& ec) {
  std::size_t got = 0;
  ec = {};
  while (got < buffer.size()) {
    error_code step;
    got += tls_.read_some(buffer + got, step);
    if (step) {
      // Bytes already decrypted go up first; the error comes back on the
      // next call, from the same state.
      if (got == 0) ec = step;
      break;
    }
  }
  return got;
}

void TlsConnection::readSome(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) {
  error_code ec;
  const std::size_t got = readNow(buffer, ec);
  if (ec != asio::error::would_block) return completeLater(std::move(handler), ec, got);
  fill(buffer, slot, std::move(handler));
}

void TlsConnection::fill(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) {
  // decrypt() used up everything read ahead, so the whole buffer is free.
  auto self = shared_from_this();
  next_->async_read_some(asio::buffer(buffers_.in.get(), TlsBuffers::kReadAhead),
                         asio::bind_cancellation_slot(slot, [self, buffer, slot, handler = std::move(handler)](
                                                                error_code ec, std::size_t n) mutable {
                           if (self->expired_) return handler(asio::error::timed_out, 0);
                           // A cancelled read leaves the stream as it was; only the end of the
                           // stream or its failure stays for the records read before it.
                           if (ec == asio::error::operation_aborted) return handler(ec, 0);
                           self->buffers_.inStart = 0;
                           self->buffers_.inEnd = n;
                           if (ec) self->buffers_.inError = ec;
                           error_code step;
                           std::size_t got = self->decrypt(buffer, step);
                           if (got > 0) return handler(error_code{}, got);
                           if (step != asio::error::would_block) return handler(self->outcome(step), 0);
                           self->fill(buffer, slot, std::move(handler));  // a record not complete yet
                         }));
}

void TlsConnection::writeSome(asio::const_buffer buffer, asio::cancellation_slot slot, IoHandler handler) {
  if (expired_) return failLater(std::move(handler));
  if (!buffers_.sending.empty()) {
    // Records left by a write that did not wait go first.
    auto self = shared_from_this();
    const std::size_t from = buffers_.sendingFrom;
    auto flushed = [self, buffer, slot, handler = std::move(handler)](error_code ec, std::size_t) mutable {
      self->buffers_.sending.clear();
      if (ec) return handler(self->outcome(ec), 0);
      if (buffer.size() == 0) return handler(error_code{}, 0);
      if (self->expired_) return handler(asio::error::timed_out, 0);
      self->writePiece(buffer, 0, slot, std::move(handler));
    };
    asio::async_write(*next_, asio::buffer(buffers_.sending.data() + from, buffers_.sending.size() - from), wholeBuffer,
                      asio::bind_cancellation_slot(slot, std::move(flushed)));
    return;
  }
  if (buffer.size() == 0) return completeLater(std::move(handler), {}, 0);
  writePiece(buffer, 0, slot, std::move(handler));
}

error_code TlsConnection::seal(asio::const_buffer plain) {
  error_code ec;
  asio::write(tls_, plain, ec);
  if (ec) return ec;
  // Records that a read produced (an alert, say) lie in front of these and
  // leave with them.
  buffers_.sending.swap(buffers_.out);
  buffers_.out.clear();
  buffers_.sendingFrom = 0;
  return {};
}

std::size_t TlsConnection::readNow(asio::mutable_buffer buffer, error_code& ec) {
  if (expired_) {
    ec = asio::error::timed_out;
    return 0;
  }
  if (buffer.size() == 0) {
    ec = {};
    return 0;
  }
  std::size_t got = decrypt(buffer, ec);
  if (got == 0 && ec != asio::error::would_block) ec = outcome(ec);
  return got;
}

std::size_t TlsConnection::writeNow(asio::const_buffer buffer, error_code& ec) {
  if (expired_) {
    ec = asio::error::timed_out;
    return 0;
  }
  if (!buffers_.sending.empty() || buffer.size() > kGatherPlain) {
    ec = asio::error::would_block;
    return 0;
  }
  if (error_code encrypted = seal(buffer)) {
    ec = outcome(encrypted);
    return 0;
  }
  error_code below;
  const std::size_t taken = next_->writeNow(asio::buffer(buffers_.sending), below);
  if (below && below != asio::error::would_block) {
    buffers_.sending.clear();
    ec = outcome(below);
    return 0;
  }
  if (taken == buffers_.sending.size()) buffers_.sending.clear();
  buffers_.sendingFrom = taken;
  ec = {};
  return buffer.size();
}

void TlsConnection::writePiece(asio::const_buffer buffer, std::size_t done, asio::cancellation_slot slot,
                               IoHandler handler) {
  const std::size_t piece = std::min(kGatherPlain, buffer.size() - done);
  if (error_code encrypted = seal(asio::buffer(buffer + done, piece))) {
    return completeLater(std::move(handler), outcome(encrypted), done);
  }
  auto self = shared_from_this();
  auto sent = [self, buffer, done, piece, slot, handler = std::move(handler)](error_code ec, std::size_t) mutable {
    self->buffers_.sending.clear();
    if (ec) return handler(self->outcome(ec), done);
    if (done + piece == buffer.size()) return handler(error_code{}, buffer.size());
    if (self->expired_) return handler(asio::error::timed_out, done + piece);
    self->writePiece(buffer, done + piece, slot, std::move(handler));
  };
  asio::async_write(*next_, asio::buffer(buffers_.sending), wholeBuffer,
                    asio::bind_cancellation_slot(slot, std::move(sent)));
}

void TlsConnection::close() {
  expired_ = true;
  if (owned_) owned_->close();
}

bool TlsConnection::isOpen() const { return !expired_ && next_->is_open(); }
std::string TlsConnection::localAddress() const { return next_->localAddress(); }
std::string TlsConnection::remoteAddress() const { return next_->remoteAddress(); }

}  // namespace kv::transport
