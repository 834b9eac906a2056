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
// The most plain text one TLS record carries; a write of at most this much is
// one record and goes below as it is.
constexpr std::size_t kRecordPlain = 16384;
// Plain text gathered into one write below: a 128 KiB video packet with its
// frame header fits, and its records stay far below the relay's message limit.
constexpr std::size_t kGatherPlain = 256 * 1024;
}  // namespace

TlsConnection::TlsConnection(asio::ssl::context& settings, std::unique_ptr<PinnedCheck> check, AnyStream& next)
    : check_(std::move(check)), next_(&next), tls_(BorrowedStream(&next, &gather_), settings) {}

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

void TlsConnection::failLater(IoHandler handler) {
  asio::post(next_->get_executor(), [handler = std::move(handler)]() mutable {
    handler(asio::error::timed_out, 0);
  });
}

void TlsConnection::readSome(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) {
  if (expired_) return failLater(std::move(handler));
  tls_.async_read_some(buffer, asio::bind_cancellation_slot(
                                   slot, [self = shared_from_this(), handler = std::move(handler)](
                                             error_code ec, std::size_t n) mutable {
                                     handler(self->outcome(ec), n);
                                   }));
}

void TlsConnection::writeSome(asio::const_buffer buffer, asio::cancellation_slot slot, IoHandler handler) {
  if (expired_) return failLater(std::move(handler));
  if (buffer.size() > kRecordPlain) return writeGathered(buffer, 0, slot, std::move(handler));
  asio::async_write(tls_, buffer, wholeBuffer,
                    asio::bind_cancellation_slot(
                        slot, [self = shared_from_this(), handler = std::move(handler)](
                                  error_code ec, std::size_t n) mutable { handler(self->outcome(ec), n); }));
}

void TlsConnection::writeGathered(asio::const_buffer buffer, std::size_t done, asio::cancellation_slot slot,
                                  IoHandler handler) {
  std::size_t piece = std::min(kGatherPlain, buffer.size() - done);
  gather_.active = true;
  gather_.bytes.clear();
  auto self = shared_from_this();
  auto sent = [self, buffer, done, piece, slot, handler = std::move(handler)](error_code ec, std::size_t) mutable {
    self->gather_.bytes.clear();
    if (ec) return handler(self->outcome(ec), done);
    if (done + piece == buffer.size()) return handler(error_code{}, buffer.size());
    if (self->expired_) return self->failLater(std::move(handler));
    self->writeGathered(buffer, done + piece, slot, std::move(handler));
  };
  auto encrypted = [self, slot, sent = std::move(sent)](error_code ec, std::size_t) mutable {
    self->gather_.active = false;
    if (ec) return sent(ec, 0);
    asio::async_write(*self->next_, asio::buffer(self->gather_.bytes), wholeBuffer,
                      asio::bind_cancellation_slot(slot, std::move(sent)));
  };
  asio::async_write(tls_, asio::buffer(buffer + done, piece), wholeBuffer,
                    asio::bind_cancellation_slot(slot, std::move(encrypted)));
}

void TlsConnection::close() {
  expired_ = true;
  if (owned_) owned_->close();
}

bool TlsConnection::isOpen() const { return !expired_ && next_->is_open(); }
std::string TlsConnection::localAddress() const { return next_->localAddress(); }
std::string TlsConnection::remoteAddress() const { return next_->remoteAddress(); }

}  // namespace kv::transport
