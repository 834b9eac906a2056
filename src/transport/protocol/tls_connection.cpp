#include "transport/protocol/tls_connection.h"

#include "transport/protocol/wire.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstring>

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

// OpenSSL's end of TlsBuffers. A read takes from the bytes read ahead and
// asks to be retried when there are none (how the stream below ended is the
// connection's to report, not OpenSSL's); a write appends to the records
// waiting to go below and never fails.
int readAhead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto& b = *static_cast<TlsBuffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (b.inStart == b.inEnd) {
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  const std::size_t n = std::min(size, b.inEnd - b.inStart);
  std::memcpy(data, b.in.get() + b.inStart, n);
  b.inStart += n;
  if (b.inStart == b.inEnd) b.inStart = b.inEnd = 0;
  *read = n;
  return 1;
}

int appendRecords(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto& b = *static_cast<TlsBuffers*>(BIO_get_data(bio));
  b.out.insert(b.out.end(), data, data + size);
  *written = size;
  return 1;
}

long bufferControl(BIO* bio, int command, long /*arg*/, void* /*ptr*/) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: {
      auto& b = *static_cast<TlsBuffers*>(BIO_get_data(bio));
      return static_cast<long>(b.inEnd - b.inStart);
    }
    default: return 0;
  }
}

int openBuffers(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* buffersMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls buffers");
    if (made != nullptr) {
      BIO_meth_set_read_ex(made, readAhead);
      BIO_meth_set_write_ex(made, appendRecords);
      BIO_meth_set_ctrl(made, bufferControl);
      BIO_meth_set_create(made, openBuffers);
    }
    return made;
  }();
  return method;
}
}  // namespace

TlsConnection::TlsConnection(asio::ssl::context& settings, std::unique_ptr<PinnedCheck> check, AnyStream& next)
    : check_(std::move(check)), next_(&next), ssl_(SSL_new(settings.native_handle())) {
  // Left uninitialised: only the pages that reads reach are ever touched.
  buffers_.in.reset(new char[TlsBuffers::kReadAhead]);
  const BIO_METHOD* method = buffersMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    ssl_.reset();  // the handshake reports it
    return;
  }
  BIO_set_data(bio, &buffers_);
  SSL_set_bio(ssl_.get(), bio, bio);  // one reference, held by the SSL object
  // Records are taken in as many at a time as have been read ahead, not
  // header and body apart.
  SSL_set_read_ahead(ssl_.get(), 1);
}

void TlsConnection::adopt(AnyStream&& next) {
  owned_ = std::make_unique<AnyStream>(std::move(next));
  next_ = owned_.get();
}

bool TlsConnection::exportKeyingMaterial(std::string_view label, std::span<std::uint8_t> out) {
  if (ssl_ == nullptr || SSL_is_init_finished(ssl_.get()) != 1) return false;
  const std::string text(label);
  return SSL_export_keying_material(ssl_.get(), out.data(), out.size(), text.c_str(), text.size(), nullptr, 0, 0) == 1;
}

void TlsConnection::startHandshake(bool server, asio::cancellation_slot slot, IoHandler handler) {
  if (ssl_ == nullptr) return completeLater(std::move(handler), asio::error::no_memory, 0);
  if (server) {
    SSL_set_accept_state(ssl_.get());
  } else {
    SSL_set_connect_state(ssl_.get());
  }
  // The first turn runs from the loop: a handshake never completes inside
  // the call that starts it.
  asio::post(next_->get_executor(), [self = shared_from_this(), slot, handler = std::move(handler)]() mutable {
    self->handshakeStep(slot, std::move(handler));
  });
}

void TlsConnection::handshakeStep(asio::cancellation_slot slot, IoHandler handler) {
  if (expired_) return handler(asio::error::timed_out, 0);
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_.get());
  const error_code failed = result == 1 ? error_code{} : sslFailure(result);
  const bool waiting = failed == asio::error::would_block;
  auto self = shared_from_this();
  auto next = [self, waiting, failed, slot, handler = std::move(handler)](error_code ec, std::size_t) mutable {
    self->buffers_.sending.clear();
    // A failure of the stack wins over one of the write that carried its
    // alert.
    if (!waiting) return handler(failed ? failed : ec, 0);
    if (ec) return handler(ec, 0);
    if (self->expired_) return handler(asio::error::timed_out, 0);
    // Everything read ahead has been taken in, so the whole buffer is free.
    self->next_->async_read_some(asio::buffer(self->buffers_.in.get(), TlsBuffers::kReadAhead),
                                 asio::bind_cancellation_slot(slot, [self, slot, handler = std::move(handler)](
                                                                        error_code read, std::size_t n) mutable {
                                   if (read == asio::error::eof) read = asio::ssl::error::stream_truncated;
                                   if (read) return handler(read, 0);
                                   self->buffers_.inStart = 0;
                                   self->buffers_.inEnd = n;
                                   self->handshakeStep(slot, std::move(handler));
                                 }));
  };
  if (buffers_.out.empty()) return next(error_code{}, 0);
  // What the stack wrote (its flight, or the alert of a failure) goes out
  // before anything else.
  buffers_.sending.swap(buffers_.out);
  buffers_.out.clear();
  asio::async_write(*next_, asio::buffer(buffers_.sending), wholeBuffer,
                    asio::bind_cancellation_slot(slot, std::move(next)));
}

error_code TlsConnection::sslFailure(int result) {
  const int kind = SSL_get_error(ssl_.get(), result);
  const unsigned long reason = ERR_get_error();
  if (kind == SSL_ERROR_SSL || kind == SSL_ERROR_SYSCALL) {
    // Fatal: the stack refuses every later call without saying why again.
    if (!broken_) {
      broken_ = kind == SSL_ERROR_SSL || reason != 0
                    ? error_code(static_cast<int>(reason), asio::error::get_ssl_category())
                    : error_code(asio::ssl::error::unspecified_system_error);
    }
    return broken_;
  }
  switch (kind) {
    case SSL_ERROR_WANT_READ:
      // The stack wants bytes and all those read ahead are used up: more must
      // come from below, unless the stream below has ended.
      return buffers_.inError ? buffers_.inError : error_code(asio::error::would_block);
    case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
    default: return asio::ssl::error::unexpected_result;
  }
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
  if (broken_) {
    ec = broken_;
    return 0;
  }
  std::size_t got = 0;
  ec = {};
  while (got < buffer.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_.get(), static_cast<char*>(buffer.data()) + got, buffer.size() - got, &n);
    if (result == 1) {
      got += n;
      continue;
    }
    // Bytes already decrypted go up first; the error comes back on the next
    // call (kept, since the stack itself only remembers that it failed).
    const error_code failed = sslFailure(result);
    if (got == 0) ec = failed;
    break;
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
  if (broken_) return broken_;
  ERR_clear_error();
  std::size_t written = 0;
  if (SSL_write_ex(ssl_.get(), plain.data(), plain.size(), &written) != 1) return sslFailure(0);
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
