#pragma once

// AnyStream: one asio-style asynchronous byte stream for everything the peer
// protocol runs over (a TCP socket, the relay carrier, an in-memory pipe).
// It meets the AsyncReadStream/AsyncWriteStream requirements, so
// `asio::ssl::stream<AnyStream>` and `asio::async_read/async_write` work on it.
//
// Each operation honours the cancellation slot bound to its handler; time
// limits on a single read or write are therefore an OperationGuard around the
// operation (see context.h), which reports them as errTimeout. A cancelled
// write may have sent part of its bytes: over TLS the stream is then dead.
//
// An implementation never completes inside the initiating call, and at most
// one read and one write may be outstanding at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "transport/async/clock.h"
#include "transport/async/error.h"
#include "transport/async/link_figures.h"

namespace kv::transport {

// A move-only completion handler of signature void(error_code, size_t).
class IoHandler {
 public:
  IoHandler() = default;
  template <class Handler>
  explicit IoHandler(Handler&& handler)
      : impl_(std::make_unique<Model<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // Calls the handler once; the IoHandler is empty afterwards.
  void operator()(const boost::system::error_code& ec, std::size_t bytes) {
    std::unique_ptr<Concept> impl = std::move(impl_);
    impl->call(ec, bytes);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call(const boost::system::error_code& ec, std::size_t bytes) = 0;
  };
  template <class Handler>
  struct Model final : Concept {
    explicit Model(Handler h) : handler(std::move(h)) {}
    void call(const boost::system::error_code& ec, std::size_t bytes) override { std::move(handler)(ec, bytes); }
    Handler handler;
  };
  std::unique_ptr<Concept> impl_;
};

// What a concrete stream implements. Completion goes through `handler`; the
// slot, when connected, must be honoured (complete with operation_aborted)
// and cleared before completing.
class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual void readSome(boost::asio::mutable_buffer buffer, boost::asio::cancellation_slot slot, IoHandler handler) = 0;
  virtual void writeSome(boost::asio::const_buffer buffer, boost::asio::cancellation_slot slot, IoHandler handler) = 0;
  // Ends the stream; pending and later operations fail. Safe to call twice.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  virtual std::string localAddress() const = 0;
  virtual std::string remoteAddress() const = 0;
  // Why the stream ended, when it knows more than its error codes can say
  // (the relay carrier's close status or refused message); empty otherwise.
  virtual Error failure() const { return {}; }

  // Without waiting and without a handler: reads what is at hand into
  // `buffer`, or fails with would_block when nothing is (a stream that cannot
  // tell always does). Callers try this before an asynchronous read, so
  // bytes already received cost no trip through the event loop.
  virtual std::size_t readNow(boost::asio::mutable_buffer /*buffer*/, boost::system::error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
  }
  // Without waiting and without a handler: takes what can be written at once
  // (possibly only part of `buffer`), or fails with would_block. A stream may
  // take bytes that it has not handed on yet (`writePending`); an empty
  // asynchronous write then completes once they are gone.
  virtual std::size_t writeNow(boost::asio::const_buffer /*buffer*/, boost::system::error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
  }
  virtual bool writePending() const { return false; }
  // How long until the bytes written so far have drained far enough that
  // `next` more bytes will not queue in the path (a TCP socket paced to its
  // path answers, layers above pass the question down); zero when they may
  // go now or the stream cannot tell.
  virtual Clock::duration drainDelay(std::size_t /*next*/) { return {}; }
  // The figures of the path below (link_figures.h), passed down the same
  // way; false when the stream cannot tell.
  virtual bool linkFigures(LinkFigures& /*out*/) { return false; }
};

// An IoHandler that runs `handler` on `executor` (dispatched there) and keeps
// the executor busy until then: how an operation started from one executor
// completes on the one its caller runs on.
template <class Executor, class Handler>
IoHandler completeOn(const Executor& executor, Handler handler) {
  auto work = boost::asio::make_work_guard(executor);
  return IoHandler([handler = std::move(handler), work = std::move(work)](const boost::system::error_code& ec,
                                                                          std::size_t bytes) mutable {
    auto target = work.get_executor();
    boost::asio::dispatch(target,
                          [handler = std::move(handler), ec, bytes]() mutable { std::move(handler)(ec, bytes); });
    work.reset();
  });
}

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = AnyStream;

  AnyStream(executor_type executor, std::shared_ptr<StreamImpl> impl)
      : executor_(std::move(executor)), impl_(std::move(impl)) {}
  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  executor_type get_executor() const { return executor_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  void close() { impl_->close(); }
  bool is_open() const { return impl_->isOpen(); }
  std::string localAddress() const { return impl_->localAddress(); }
  std::string remoteAddress() const { return impl_->remoteAddress(); }
  Error failure() const { return impl_->failure(); }
  std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
    return impl_->readNow(buffer, ec);
  }
  std::size_t writeNow(boost::asio::const_buffer buffer, boost::system::error_code& ec) {
    return impl_->writeNow(buffer, ec);
  }
  bool writePending() const { return impl_->writePending(); }
  Clock::duration drainDelay(std::size_t next) { return impl_->drainDelay(next); }
  bool linkFigures(LinkFigures& out) { return impl_->linkFigures(out); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          impl_->readSome(buffer, slot, wrap(std::move(handler)));
        },
        token, firstBuffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          impl_->writeSome(buffer, slot, wrap(std::move(handler)));
        },
        token, firstBuffer<boost::asio::const_buffer>(buffers));
  }

 private:
  // A partial read or write may stop at the first buffer's end.
  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  // Completes on the handler's own executor and keeps it busy meanwhile.
  template <class Handler>
  IoHandler wrap(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler, executor_);
    return completeOn(executor, std::move(handler));
  }

  executor_type executor_;
  std::shared_ptr<StreamImpl> impl_;
};

// What a failed operation on `stream` reports: a plain closing error (end of
// stream, a cut-off unit, a closed connection) gives way to the reason the
// stream recorded, if it has one.
inline Error streamFailure(const AnyStream& stream, Error raw) {
  if (!isEndOfStream(raw) && !isUnexpectedEnd(raw) && !isClosedConnection(raw) &&
      !raw.hasCode(boost::asio::error::broken_pipe)) {
    return raw;
  }
  Error recorded = stream.failure();
  return recorded ? recorded : raw;
}

// A synchronous in-memory pipe: each write completes only when the other end
// has read all of its bytes, nothing is buffered. Reading an end whose peer
// closed gives end of stream; writing to it gives broken_pipe; operations on
// a closed end give bad_descriptor.
std::pair<AnyStream, AnyStream> makePipe(const boost::asio::any_io_executor& executor);

}  // namespace kv::transport
