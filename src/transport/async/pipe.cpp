/*
 * Connects two stream ends in memory without a buffer between them. Each end reads from one shared
 * `Direction` and writes to the other; an operation parks there until its counterpart arrives, and
 * the bytes are then copied straight from the writer's memory to the reader's. Results are posted
 * to the executor, so no handler runs inside the call that caused it. Nothing is locked, so both
 * ends and their cancellations must run on the same loop thread.
 */
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "transport/async/stream.h"

namespace kv::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One direction of the pipe: at most one waiting write meets at most one
// waiting read.
struct Direction {
  // A parked operation. The memory it points to is borrowed and must stay valid until the
  // operation finishes. Starting a second one in the same place while `active` is set would
  // overwrite the first one's handler.
  struct Pending {
    bool active = false;
    char* readTo = nullptr;
    const char* writeFrom = nullptr;
    std::size_t size = 0;
    std::size_t done = 0;
    IoHandler handler;
    asio::cancellation_slot slot;
    // Goes up with each start, so that a late cancellation can tell its own operation from a
    // successor.
    std::uint64_t generation = 0;
  };
  Pending read;
  Pending write;
  bool writerClosed = false;
  bool readerClosed = false;
};

class PipeEnd final : public StreamImpl, public std::enable_shared_from_this<PipeEnd> {
 public:
  PipeEnd(asio::any_io_executor executor, std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : executor_(std::move(executor)), in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { close(); }

  void readSome(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    Direction& d = *in_;
    if (d.readerClosed) return complete(std::move(handler), asio::error::bad_descriptor, 0);
    if (buffer.size() == 0) return complete(std::move(handler), {}, 0);
    // Checked after the empty buffer, so a zero-byte read succeeds even when the writer has
    // closed.
    if (d.writerClosed && !d.write.active) return complete(std::move(handler), asio::error::eof, 0);
    start(d.read, slot, std::move(handler), in_, true);
    d.read.readTo = static_cast<char*>(buffer.data());
    d.read.size = buffer.size();
    transfer(d);
  }

  // Completes once reads have taken the whole buffer: 10 bytes against reads of 4 give reads of 4,
  // 4 and 2, and the write then reports 10. If cancelled or closed after the first read, it
  // reports the error with 4 bytes.
  void writeSome(asio::const_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    Direction& d = *out_;
    if (d.writerClosed) return complete(std::move(handler), asio::error::bad_descriptor, 0);
    if (d.readerClosed) return complete(std::move(handler), asio::error::broken_pipe, 0);
    if (buffer.size() == 0) return complete(std::move(handler), {}, 0);
    start(d.write, slot, std::move(handler), out_, false);
    d.write.writeFrom = static_cast<const char*>(buffer.data());
    d.write.size = buffer.size();
    transfer(d);
  }

  // Ends the waiting operations of both sides, each with the error that fits its side: the peer's
  // read sees end of stream, its write a broken pipe. Bytes of a write that no read has taken yet
  // are dropped. Calling it again does nothing, which lets the destructor call it too.
  void close() override {
    if (closed_) return;
    closed_ = true;
    in_->readerClosed = true;
    out_->writerClosed = true;
    finish(in_->read, asio::error::bad_descriptor);
    finish(in_->write, asio::error::broken_pipe);
    finish(out_->write, asio::error::bad_descriptor);
    finish(out_->read, asio::error::eof);
  }

  bool isOpen() const override { return !closed_; }
  std::string localAddress() const override { return "pipe"; }
  std::string remoteAddress() const override { return "pipe"; }

 private:
  void start(Direction::Pending& p, asio::cancellation_slot slot, IoHandler handler,
             const std::shared_ptr<Direction>& direction, bool isRead) {
    p.active = true;
    p.done = 0;
    p.handler = std::move(handler);
    p.slot = slot;
    std::uint64_t generation = ++p.generation;
    if (slot.is_connected()) {
      // The slot may outlive both ends, so its handler holds the direction weakly and copies the
      // executor instead of using `this`.
      std::weak_ptr<Direction> weak = direction;
      auto executor = executor_;
      slot.assign([weak, isRead, executor, generation](asio::cancellation_type) {
        auto d = weak.lock();
        if (!d) return;
        Direction::Pending& pending = isRead ? d->read : d->write;
        if (pending.generation != generation) return;  // a later operation
        // The slot must not be cleared from inside its own handler.
        pending.slot = {};
        finishPending(executor, pending, asio::error::operation_aborted);
      });
    }
  }

  // Moves bytes when a read and a write meet.
  void transfer(Direction& d) {
    if (!d.read.active || !d.write.active) return;
    std::size_t n = std::min(d.read.size, d.write.size - d.write.done);
    std::memcpy(d.read.readTo, d.write.writeFrom + d.write.done, n);
    d.write.done += n;
    d.read.done = n;
    // A read finishes with whatever one meeting gives it, even if its buffer is not full; the
    // write stays parked for the next read.
    finish(d.read, {});
    if (d.write.done == d.write.size) finish(d.write, {});
  }

  void finish(Direction::Pending& p, error_code ec) { finishPending(executor_, p, ec); }

  static void finishPending(const asio::any_io_executor& executor, Direction::Pending& p, error_code ec) {
    if (!p.active) return;
    // Cleared first, so an operation reports once, whichever of transfer, close or cancellation
    // comes first.
    p.active = false;
    // Detaches the cancellation before the handler is posted, because the slot's owner may use it
    // for another operation afterwards.
    if (p.slot.is_connected()) p.slot.clear();
    p.slot = {};
    std::size_t done = p.done;
    asio::post(executor, [handler = std::move(p.handler), ec, done]() mutable { handler(ec, done); });
  }

  void complete(IoHandler handler, error_code ec, std::size_t bytes) {
    asio::post(executor_, [handler = std::move(handler), ec, bytes]() mutable { handler(ec, bytes); });
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
  bool closed_ = false;
};

}  // namespace

std::pair<AnyStream, AnyStream> makePipe(const asio::any_io_executor& executor) {
  auto aToB = std::make_shared<Direction>();
  auto bToA = std::make_shared<Direction>();
  // The directions are crossed: what one end writes is what the other reads. Both ends keep both
  // directions alive, so closing one still works after the other is gone.
  auto a = std::make_shared<PipeEnd>(executor, bToA, aToB);
  auto b = std::make_shared<PipeEnd>(executor, aToB, bToA);
  return {AnyStream(executor, a), AnyStream(executor, b)};
}

}  // namespace kv::transport
