#include "transport/session/exchange.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>
#include <memory>
#include <optional>

#include "common/scope_exit.h"
#include "transport/async/deadlines.h"
#include "transport/diagnostics.h"
#include "transport/link_report.h"

namespace kv::transport {

namespace asio = boost::asio;

const Error errViewerSentVideo = Error::make("viewer cannot send video");

namespace {

constexpr std::size_t kStampSize = 8;

// What the receiver hands to the pump. Shared, because the receiver may
// outlive the exchange call until the channel is closed.
struct ReceiverLink {
  BoundedQueue<Error> failure{1};
  BoundedQueue<Packet> pongs{1};
};

std::int64_t wallClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::array<std::uint8_t, kStampSize> stamp(std::int64_t nanoseconds) {
  std::array<std::uint8_t, kStampSize> bytes{};
  auto value = static_cast<std::uint64_t>(nanoseconds);
  for (std::size_t i = 0; i < kStampSize; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return bytes;
}

std::int64_t readStamp(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return static_cast<std::int64_t>(value);
}

// The round trip a pong's stamp tells, in milliseconds, when it lies in
// [0, 15 s); nothing for another length, a stamp in the future or an old one.
std::optional<double> roundTripMs(std::span<const std::uint8_t> payload, std::int64_t now) {
  if (payload.size() != kStampSize) return std::nullopt;
  const std::int64_t sent = readStamp(payload);
  if (sent > now) return std::nullopt;
  // Unsigned, so that no stamp, however far back, overflows the difference.
  const std::uint64_t elapsed = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(sent);
  if (elapsed >= static_cast<std::uint64_t>(kRoundTripMax.count())) return std::nullopt;
  const double seconds = static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
  return seconds * 1000;
}

// Receives until the first failure, which goes to the failure queue.
asio::awaitable<void> receiveLoop(ContextPtr context, SecurePtr secure, std::shared_ptr<ReceiverLink> link, bool host,
                                  HostOutput& output) {
  std::optional<Clock::time_point> lastAlive;
  for (;;) {
    // While the host application is behind in reading, the peer waits:
    // TCP holds it back, and nothing else on the loop is held up.
    if (co_await output.awaitRoom(*context)) co_return;
    Packet packet;
    Error err;
    {
      ContextPtr limited = Context::withTimeout(context, kPeerIdleTimeout);
      CancelOnExit release(limited);
      err = co_await secure->receive(*limited, packet);
    }
    if (err) {
      link->failure.tryPush(Error::of<ExchangeIoError>("read", err));
      co_return;
    }
    const Clock::time_point now = Clock::now();
    if (!lastAlive || now - *lastAlive >= kPeerAliveSpacing) {
      output.peerAlive();
      lastAlive = now;
    }
    const std::span<const std::uint8_t> payload = packet.payload();
    switch (packet.kind) {
      case PacketKind::Video:
        if (host) {
          link->failure.tryPush(errViewerSentVideo);
          co_return;
        }
        output.video({reinterpret_cast<const char*>(payload.data()), payload.size()});
        break;
      case PacketKind::Data: output.data(payload); break;
      case PacketKind::Ping:
        link->pongs.tryPush(std::move(packet));  // a pong already waiting: this ping goes unanswered
        break;
      case PacketKind::Pong:
        if (auto ms = roundTripMs(payload, wallClockNanoseconds())) output.roundTrip(*ms);
        break;
      default: break;  // the channel refuses other kinds
    }
  }
}

// Wakes the pump once a period; ticks missed while the pump was busy are
// dropped, not made up.
class Ticker {
 public:
  Ticker(const Context::Executor& executor, Notifier& notifier, Clock::duration period = kPingInterval)
      : executor_(executor), notifier_(notifier), period_(period) {
    arm(Clock::now() + period_);
  }
  // True once per tick that came due.
  bool take() {
    if (!due_) return false;
    due_ = false;
    const Clock::time_point now = Clock::now();
    next_ += period_;
    arm(next_ > now ? next_ : now + period_);
    return true;
  }

 private:
  void arm(Clock::time_point when) {
    next_ = when;
    entry_ = Deadlines::at(executor_, when, [this] {
      due_ = true;
      notifier_.notify();
    });
  }

  Context::Executor executor_;
  Notifier& notifier_;
  Clock::duration period_;
  Clock::time_point next_{};
  bool due_ = false;
  Deadlines::Entry entry_;
};

// The "sent" of the last video packet, held until the link has drained it
// far enough: the host application writes its next packet on that report,
// so the report paces the application to the link, not to the kernel's
// buffer. Data, pings and pongs go out while it waits.
class SentReport {
 public:
  SentReport(const Context::Executor& executor, Notifier& notifier, HostOutput& output)
      : executor_(executor), notifier_(notifier), output_(output) {}

  void hold(std::uint64_t id, std::size_t size) { held_ = Held{id, size, Clock::now()}; }
  bool holding() const { return held_.has_value(); }

  // Emits the report once the link has room for another packet like this
  // one (or the packet send limit has passed: a link that stalled that long
  // fails the next write instead); otherwise looks again when it should.
  void release(Secure& secure) {
    if (!held_) return;
    const Clock::time_point now = Clock::now();
    const Clock::duration wait = secure.drainDelay(held_->size);
    if (wait > Clock::duration::zero() && now - held_->since < kPacketSendTimeout) {
      recheck_ = Deadlines::at(executor_, now + wait, [this] { notifier_.notify(); });
      return;
    }
    flush();
  }
  // Emits a held report at once: the packet has left, and the application
  // must not wait for a report that would never come once the exchange ends.
  void flush() {
    if (!held_) return;
    recheck_.reset();
    output_.sent(held_->id);
    held_.reset();
  }

 private:
  struct Held {
    std::uint64_t id;
    std::size_t size;
    Clock::time_point since;
  };
  Context::Executor executor_;
  Notifier& notifier_;
  HostOutput& output_;
  std::optional<Held> held_;
  Deadlines::Entry recheck_;
};

// The "link" reports of one exchange: the pump looks at the path's figures
// every 100 ms and reports them when due (link_report.h), and tells when it
// waits for the host application and when it has something to send again.
class LinkWatch {
 public:
  LinkWatch(const Context::Executor& executor, Notifier& notifier, Secure& secure, HostOutput& output,
            std::string_view route)
      : secure_(secure),
        output_(output),
        route_(route),
        report_(Clock::now()),
        ticker_(executor, notifier, LinkReport::kCheckPeriod) {}

  void look(const IpcQueue& data, const IpcQueue& video) {
    if (!ticker_.take()) return;
    LinkFigures figures;
    if (!secure_.linkFigures(figures)) return;
    std::size_t pending = 0;
    auto count = [&pending](const IpcCommand& item) { pending += item.payload().size(); };
    data.forEach(count);
    video.forEach(count);
    if (std::optional<LinkReading> reading = report_.check(Clock::now(), figures, pending)) {
      output_.link(route_, *reading);
    }
  }
  void waiting() {
    if (report_.isWaiting()) return;
    LinkFigures figures;
    secure_.linkFigures(figures);
    report_.waiting(Clock::now(), figures);
  }
  void busy() { report_.busy(Clock::now()); }

 private:
  Secure& secure_;
  HostOutput& output_;
  std::string route_;
  LinkReport report_;
  Ticker ticker_;
};

// Sends packets for the pump. A send in progress is not cut short when the
// exchange ends: it completes or runs into its own time limit, so that
// ending the session (a network change, a full queue, the end of input)
// never abandons a packet half-written.
class Pump {
 public:
  Pump(ContextPtr context, SecurePtr secure) : context_(std::move(context)), secure_(std::move(secure)) {}

  // Sends one packet laid out behind kPacketHeadroom bytes.
  asio::awaitable<Error> sendFrame(PacketKind kind, std::span<std::uint8_t> frame) {
    ContextPtr limited = sendLimit();
    CancelOnExit release(limited);
    co_return failure(co_await secure_->sendFrame(*limited, kind, frame));
  }

  asio::awaitable<Error> send(PacketKind kind, std::span<const std::uint8_t> payload) {
    ContextPtr limited = sendLimit();
    CancelOnExit release(limited);
    co_return failure(co_await secure_->send(*limited, kind, payload));
  }

 private:
  ContextPtr sendLimit() const {
    return Context::withTimeout(Context::background(context_->executor()), kPacketSendTimeout);
  }

  // A send cut short because the exchange ended reports why it ended.
  Error failure(const Error& err) const {
    if (!err) return {};
    if (context_->done()) return context_->err();
    return Error::of<ExchangeIoError>("write", err);
  }

  ContextPtr context_;
  SecurePtr secure_;
};

}  // namespace

asio::awaitable<Error> exchange(ContextPtr attempt, SecurePtr secure, bool host, HostOutput& output, IpcQueue& data,
                                IpcQueue& video, std::string_view route) {
  ContextPtr context = Context::child(attempt);
  CancelOnExit end(context);
  auto link = std::make_shared<ReceiverLink>();
  asio::co_spawn(context->executor(), receiveLoop(context, secure, link, host, output), asio::detached);

  Notifier wake(context->executor());
  IpcQueue::Subscription dataReady(data, &wake);
  IpcQueue::Subscription videoReady(video, &wake);
  BoundedQueue<Packet>::Subscription pongReady(link->pongs, &wake);
  BoundedQueue<Error>::Subscription failed(link->failure, &wake);
  Ticker ticker(context->executor(), wake);
  SentReport sent(context->executor(), wake, output);
  kv::ScopeExit reportHeld([&sent] { sent.flush(); });
  Pump pump(context, secure);
  std::optional<LinkWatch> links;
  if (output.flags().linkReports) links.emplace(context->executor(), wake, *secure, output, route);

  for (;;) {
    if (context->done()) co_return context->err();
    if (std::optional<Error> err = link->failure.tryPop()) co_return *err;
    if (links) links->look(data, video);
    if (std::optional<IpcCommand> item = data.tryPop()) {
      if (links) links->busy();
      if (Error err = co_await pump.sendFrame(PacketKind::Data, item->packet.bytes())) co_return err;
      continue;
    }
    if (ticker.take()) {
      const auto now = stamp(wallClockNanoseconds());
      if (Error err = co_await pump.send(PacketKind::Ping, now)) co_return err;
      continue;
    }
    if (std::optional<Packet> ping = link->pongs.tryPop()) {
      if (Error err = co_await pump.send(PacketKind::Pong, ping->payload())) co_return err;
      continue;
    }
    if (sent.holding()) {
      sent.release(*secure);
      if (!sent.holding()) continue;
    } else if (std::optional<IpcCommand> item = video.tryPop()) {
      if (links) links->busy();
      const std::size_t size = item->packet.bytes().size();
      if (Error err = co_await pump.sendFrame(PacketKind::Video, item->packet.bytes())) co_return err;
      sent.hold(item->command.ID, size);
      continue;
    }
    // Nothing held and nothing queued: the pump waits for the application.
    if (links && !sent.holding()) links->waiting();
    if (Error err = co_await wake.wait(*context)) co_return err;
  }
}

}  // namespace kv::transport
