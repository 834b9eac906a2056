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

TlsConnection::TlsConnection(asio::ssl::context& settings, std::unique_ptr<PinnedCheck> check, AnyStream& next)
    : check_(std::move(check)), next_(&next), tls_(BorrowedStream(&next), settings) {}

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
  asio::async_write(tls_, buffer, wholeBuffer,
                    asio::bind_cancellation_slot(
                        slot, [self = shared_from_this(), handler = std::move(handler)](
                                  error_code ec, std::size_t n) mutable { handler(self->outcome(ec), n); }));
}

void TlsConnection::close() {
  expired_ = true;
  if (owned_) owned_->close();
}

bool TlsConnection::isOpen() const { return !expired_ && next_->is_open(); }
std::string TlsConnection::localAddress() const { return next_->localAddress(); }
std::string TlsConnection::remoteAddress() const { return next_->remoteAddress(); }

}  // namespace kv::transport
