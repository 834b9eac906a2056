#include "transport/session/relay_carrier.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

#include "transport/errors.h"
#include "transport/protocol/view_lease.h"
#include "transport/session/relay_websocket.h"

namespace kv::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The plain carrier's goodbye (the rest of a message being sent, the close
// frame, the relay's answer) gets this long; then the connection is dropped.
constexpr auto kGoodbyeTimeout = std::chrono::seconds(2);
// A message is read in steps of at most this many bytes.
constexpr std::size_t kReadStep = 64 * 1024;

class Carrier final : public StreamImpl, public RelayCarrier, public std::enable_shared_from_this<Carrier> {
 public:
  Carrier(const ContextPtr& parent, std::unique_ptr<RelayWebSocket> ws, bool leases, LeaseProof proof)
      : context_(Context::child(parent)),
        ws_(std::move(ws)),
        leases_(leases),
        proof_(std::move(proof)),
        goodbyeLimit_(context_->executor()) {
    auto [reader, writer] = makePipe(context_->executor());
    reader_.emplace(std::move(reader));
    writer_.emplace(std::move(writer));
  }

  void start() {
    std::weak_ptr<Carrier> weak = weak_from_this();
    endHook_ = context_->onEnd([weak] {
      if (auto self = weak.lock()) self->close();
    });
    asio::co_spawn(context_->executor(), readLoop(shared_from_this()), asio::detached);
  }

  // ---- byte stream ----

  void readSome(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    reader_->async_read_some(buffer, asio::bind_cancellation_slot(slot, std::move(handler)));
  }

  void writeSome(asio::const_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    auto id = enqueue(Outgoing::Kind::Binary, buffer, std::move(handler));
    if (!id || !slot.is_connected()) return;
    // A write cut off by its deadline leaves the stream above broken, so the
    // carrier ends.
    std::weak_ptr<Carrier> weak = weak_from_this();
    slot.assign([weak, id = *id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->abandon(id);
    });
    slot_ = slot;
    slotId_ = *id;
  }

  void close() override { end(Goodbye::Handshake); }

  bool isOpen() const override { return !closed_; }
  std::string localAddress() const override { return ws_->next_layer().localAddress(); }
  std::string remoteAddress() const override { return ws_->next_layer().remoteAddress(); }

  Error failure() const override { return readFailure_; }
  // The relay's connection is what the path drains.
  Clock::duration drainDelay(std::size_t next) override { return ws_->next_layer().drainDelay(next); }
  // The figures are those of the first hop, the connection to the relay.
  bool linkFigures(LinkFigures& out) override { return ws_->next_layer().linkFigures(out); }

  // ---- RelayCarrier ----

  asio::awaitable<Error> request(std::uint64_t id) override {
    std::string body;
    if (Error err = viewLeaseRequest(id, &body)) co_return err;
    auto self = shared_from_this();  // the carrier outlives the send
    auto [ec, written] = co_await asio::async_initiate<decltype(kTuple), void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer text) {
          enqueue(Outgoing::Kind::Text, text, IoHandler(std::move(handler)));
        },
        kTuple, asio::buffer(body));
    if (!ec) co_return Error{};
    co_return readFailure_ ? readFailure_ : Error::fromCode(ec);
  }

  void recordReadFailure(const Error& why) override {
    if (readFailure_) return;
    readFailure_ = context_->done() ? context_->err() : why;
  }

 private:
  struct Outgoing {
    enum class Kind { Binary, Text, Close } kind;
    asio::const_buffer data;
    IoHandler done;
    std::uint64_t id = 0;
    websocket::close_code closeCode = websocket::close_code::normal;
    // Its deadline passed while the WebSocket was sending it: it fails once
    // the WebSocket has let go of it.
    bool abandoned = false;
  };

  enum class Goodbye { Handshake, Drop };

  // The one way the carrier ends, whatever ends it: a local close, the end
  // of its context, the reader stopping, a failed or abandoned write. Acts
  // once: the first failure is kept, the context is cancelled (so every
  // operation bound to it ends), the pipe ends close (so a pending read of
  // the stream above fails at once) and messages not yet started fail.
  // Then the plain carrier says goodbye with `code` and the closing
  // handshake (bounded by kGoodbyeTimeout), unless the WebSocket already
  // closed or `goodbye` is Drop; the view-lease carrier always drops the
  // connection at once.
  void end(Goodbye goodbye, websocket::close_code code = websocket::close_code::normal) {
    if (closed_) return;
    closed_ = true;
    recordReadFailure(errClosed);
    context_->cancel();
    reader_->close();
    writer_->close();
    failWaiting();
    if (leases_ || goodbye == Goodbye::Drop || !ws_->is_open()) return dropConnection();
    queue_.push_back(Outgoing{Outgoing::Kind::Close, {}, {}, nextId_++, code});
    std::weak_ptr<Carrier> weak = weak_from_this();
    goodbyeLimit_.expires_after(kGoodbyeTimeout);
    goodbyeLimit_.async_wait([weak](error_code ec) {
      auto self = weak.lock();
      if (!ec && self) self->dropConnection();
    });
    pump();
  }

  // Queues one message; nothing when the carrier is already closed (the
  // handler then fails later).
  std::optional<std::uint64_t> enqueue(Outgoing::Kind kind, asio::const_buffer data, IoHandler handler) {
    if (closed_) {
      complete(std::move(handler), asio::error::bad_descriptor, 0);
      return std::nullopt;
    }
    std::uint64_t id = nextId_++;
    queue_.push_back(Outgoing{kind, data, std::move(handler), id});
    pump();
    return id;
  }

  void complete(IoHandler handler, error_code ec, std::size_t bytes) {
    if (!handler) return;
    asio::post(context_->executor(), [handler = std::move(handler), ec, bytes]() mutable { handler(ec, bytes); });
  }

  void clearSlot(std::uint64_t id) {
    if (slotId_ == id && slot_.is_connected()) slot_.clear();
    if (slotId_ == id) slotId_ = 0;
  }

  // Sends the queued messages one at a time. A message's handler runs only
  // once the WebSocket is done with its bytes.
  void pump() {
    if (writing_ || queue_.empty() || dropped_) return;
    writing_ = true;
    Outgoing& next = queue_.front();
    auto self = shared_from_this();
    if (next.kind == Outgoing::Kind::Close) {
      // The relay's answer may come after the rest of a message it was
      // sending; the WebSocket reads and drops that (see readMessage).
      ws_->async_close(next.closeCode, [self](error_code) {
        self->writing_ = false;
        self->queue_.pop_front();
        self->dropConnection();
      });
      return;
    }
    ws_->binary(next.kind == Outgoing::Kind::Binary);
    ws_->async_write(next.data, [self](error_code ec, std::size_t bytes) {
      self->writing_ = false;
      Outgoing done = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->clearSlot(done.id);
      if (done.abandoned) ec = asio::error::operation_aborted;
      self->complete(std::move(done.done), ec, ec ? 0 : bytes);
      if (ec) self->end(Goodbye::Drop);
      self->pump();
    });
  }

  // The deadline of write `id` passed. A message not started yet fails at
  // once; the one being sent fails as soon as the WebSocket lets go of its
  // bytes, which the dropped connection makes happen at once. Either way
  // the carrier ends.
  void abandon(std::uint64_t id) {
    slotId_ = 0;
    slot_ = {};
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id != id) continue;
      if (writing_ && it == queue_.begin()) {
        it->abandoned = true;
      } else {
        complete(std::move(it->done), asio::error::operation_aborted, 0);
        queue_.erase(it);
      }
      break;
    }
    end(Goodbye::Drop);
  }

  // Fails every queued message but the one being sent.
  void failWaiting() {
    const std::size_t keep = writing_ ? 1 : 0;
    while (queue_.size() > keep) {
      complete(std::move(queue_.back().done), asio::error::bad_descriptor, 0);
      queue_.pop_back();
    }
  }

  // The last step of ending: closes the connection under the WebSocket.
  // The message being sent, if any, then fails through its own completion.
  void dropConnection() {
    if (dropped_) return;
    dropped_ = true;
    goodbyeLimit_.cancel();
    ws_->next_layer().close();
    failWaiting();
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Carrier> self) { co_await self->readMessages(); }

  // Reads one whole message into `buffer`, frame by frame. Beast's own
  // whole-message read sizes each step from the frame it is in; a closing
  // handshake started meanwhile reads and drops the rest of that message
  // itself, and the next step then trips over the state it left (an
  // assertion in builds that keep them). Reading in steps of our own size
  // never asks.
  asio::awaitable<error_code> readMessage(beast::flat_buffer& buffer) {
    buffer.clear();
    do {
      auto [ec, n] = co_await ws_->async_read_some(buffer.prepare(kReadStep), kTuple);
      buffer.commit(n);
      if (ec) co_return ec;
    } while (!ws_->is_message_done());
    co_return error_code{};
  }

  asio::awaitable<void> readMessages() {
    beast::flat_buffer buffer;
    for (;;) {
      if (error_code ec = co_await readMessage(buffer)) {
        recordReadFailure(readError(ec));
        break;
      }
      if (ws_->got_text()) {
        if (!leases_) {
          // The plain carrier has no use for text: refuse it with 1003.
          recordReadFailure(Error::of<RelayReadError>(Error::of<WebSocketCloseError>(1003)));
          end(Goodbye::Handshake, websocket::close_code::unknown_data);
          break;
        }
        std::uint64_t id = 0;
        std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (parseViewLeaseResponse(text, &id)) {
          recordReadFailure(errInvalidViewLeaseResponse);
          break;
        }
        proof_(id);
        continue;
      }
      auto [writeError, written] = co_await asio::async_write(*writer_, buffer.data(), kTuple);
      if (writeError) {
        recordReadFailure(Error::fromCode(writeError));
        break;
      }
    }
    close();
  }

  // What a failed WebSocket read means for the stream above. Once the
  // relay's close frame has arrived, its status is the reason, even when the
  // answer to it failed because the relay hung up without waiting.
  Error readError(const error_code& ec) const {
    const int code = ws_->reason().code;
    if (ec != websocket::error::closed && code == websocket::close_code::none) {
      return Error::of<RelayReadError>(Error::fromCode(ec));
    }
    if (!leases_ && (code == websocket::close_code::normal || code == websocket::close_code::going_away)) {
      return Error::fromCode(asio::error::eof);
    }
    return Error::of<RelayReadError>(Error::of<WebSocketCloseError>(code));
  }

  ContextPtr context_;
  Context::Hook endHook_;
  std::unique_ptr<RelayWebSocket> ws_;
  bool leases_;
  LeaseProof proof_;
  std::optional<AnyStream> reader_;
  std::optional<AnyStream> writer_;
  Error readFailure_;
  bool closed_ = false;
  bool dropped_ = false;
  bool writing_ = false;
  std::deque<Outgoing> queue_;
  std::uint64_t nextId_ = 1;
  asio::cancellation_slot slot_;
  std::uint64_t slotId_ = 0;
  asio::steady_timer goodbyeLimit_;
};

}  // namespace

RelayOpening startRelayCarrier(const ContextPtr& context, std::unique_ptr<RelayWebSocket> ws, bool leases,
                               LeaseProof proof) {
  auto carrier = std::make_shared<Carrier>(context, std::move(ws), leases, std::move(proof));
  carrier->start();
  RelayOpening opening;
  opening.stream.emplace(context->executor(), carrier);
  opening.carrier = carrier;
  opening.viewLeases = leases;
  return opening;
}

}  // namespace kv::transport
