#include "transport/host_output.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "common/base64.h"
#include "transport/async/queue.h"
#include "transport/diagnostics.h"

namespace kv::transport {

namespace asio = boost::asio;

namespace {

void advance(iovec*& parts, int& count, std::size_t written) {
  while (count > 0 && written >= parts->iov_len) {
    written -= parts->iov_len;
    ++parts;
    --count;
  }
  if (count > 0) {
    parts->iov_base = static_cast<char*>(parts->iov_base) + written;
    parts->iov_len -= written;
  }
}

// A pipe or a socket can be waited on by the loop; a file or a terminal
// cannot (or should not be switched to non-blocking mode under its owner).
bool loopCanWaitOn(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

}  // namespace

// Grows a pipe towards kIpcPipeCapacity, halving down to 256 KiB (two
// packets) when the system's limits refuse the larger sizes.
// Systems without resizable pipes keep theirs.
void widenIpcPipe([[maybe_unused]] int fd) {
#ifdef F_SETPIPE_SZ
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  for (int size = kIpcPipeCapacity; size >= 256 * 1024; size /= 2) {
    if (::fcntl(fd, F_GETPIPE_SZ) >= size || ::fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
  }
#endif
}

struct HostOutput::State : std::enable_shared_from_this<HostOutput::State> {
  explicit State(int target) : fd(::fcntl(target, F_DUPFD_CLOEXEC, 0)), failed(fd < 0) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  int fd;
  // Bytes the descriptor has not taken yet, oldest first; `frontDone` of the
  // first string are already written.
  std::deque<std::string> queue;
  std::size_t queued = 0;
  std::size_t frontDone = 0;
  // A write failed (the host application closed its end): from now on
  // messages are dropped.
  bool failed;

  // While attached to a pipe or socket: a non-blocking duplicate of the
  // descriptor that the loop waits on.
  std::optional<asio::posix::stream_descriptor> waiter;
  int blockingFlags = 0;
  bool waiting = false;
  std::vector<Notifier*> roomWaiters;

  bool hasRoom() const { return !waiter || failed || queued < kQueueMax; }

  // Writes what the descriptor takes and returns how much that was.
  // Attached, it stops where the pipe is full; otherwise it waits for room
  // and writes everything. A failure marks the output failed.
  std::size_t writeParts(iovec* parts, int count) {
    std::size_t total = 0;
    while (count > 0) {
      ssize_t n = ::writev(fd, parts, count);
      if (n >= 0) {
        total += static_cast<std::size_t>(n);
        advance(parts, count, static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (waiter) return total;
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, -1);
        continue;
      }
      failed = true;
      return total;
    }
    return total;
  }

  void notifyRoom() {
    if (!hasRoom()) return;
    for (Notifier* room : roomWaiters) room->notify();
  }

  void dropQueue() {
    queue.clear();
    queued = 0;
    frontDone = 0;
  }

  // Writes queued bytes, oldest first, until the descriptor takes no more.
  void drain() {
    constexpr int kGather = 16;
    while (!queue.empty() && !failed) {
      iovec parts[kGather];
      int count = 0;
      std::size_t offered = 0;
      for (auto it = queue.begin(); it != queue.end() && count < kGather; ++it, ++count) {
        const std::size_t skip = count == 0 ? frontDone : 0;
        parts[count] = {it->data() + skip, it->size() - skip};
        offered += it->size() - skip;
      }
      const std::size_t written = writeParts(parts, count);
      queued -= written;
      std::size_t consumed = frontDone + written;
      while (!queue.empty() && consumed >= queue.front().size()) {
        consumed -= queue.front().size();
        queue.pop_front();
      }
      frontDone = consumed;
      if (written < offered) break;  // the pipe is full, or writing failed
    }
    if (failed) dropQueue();
  }

  void armWait() {
    if (!waiter || waiting || queue.empty()) return;
    waiting = true;
    // The wait may complete (aborted) after the output is gone.
    waiter->async_wait(asio::posix::descriptor_base::wait_write,
                       [weak = weak_from_this()](const boost::system::error_code& ec) {
                         if (auto self = weak.lock()) self->onWritable(ec);
                       });
  }

  void onWritable(const boost::system::error_code& ec) {
    waiting = false;
    if (ec == asio::error::operation_aborted || !waiter) return;
    if (ec) failed = true;
    drain();
    armWait();
    notifyRoom();
  }

  // One whole message: written at once as far as the descriptor takes it,
  // the rest queued behind what already waits.
  void write(std::string_view line, std::string_view payload) {
    if (failed) return;
    const std::size_t size = line.size() + payload.size();
    std::size_t done = 0;
    if (queue.empty()) {
      iovec parts[2] = {{const_cast<char*>(line.data()), line.size()},
                        {const_cast<char*>(payload.data()), payload.size()}};
      done = writeParts(parts, payload.empty() ? 1 : 2);
      if (failed || done == size) return;
    }
    std::string rest;
    rest.reserve(size - done);
    if (done < line.size()) rest.append(line.substr(done));
    rest.append(payload.substr(done > line.size() ? done - line.size() : 0));
    queued += rest.size();
    queue.push_back(std::move(rest));
    armWait();
  }

  void attach(const Context::Executor& executor) {
    if (failed || !loopCanWaitOn(fd)) return;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    const int flags = ::fcntl(own, F_GETFL);
    // The flag lives in the open file shared with the descriptor written
    // to, so both turn non-blocking.
    if (flags < 0 || ::fcntl(own, F_SETFL, flags | O_NONBLOCK) < 0) {
      ::close(own);
      return;
    }
    blockingFlags = flags & ~O_NONBLOCK;
    waiter.emplace(executor, own);
  }

  void detach() {
    if (waiter) {
      ::fcntl(waiter->native_handle(), F_SETFL, blockingFlags);
      boost::system::error_code ignored;
      waiter->close(ignored);
      waiter.reset();
    }
    drain();
    notifyRoom();
  }
};

// A room waiter registered for the life of this object, like a queue's
// subscription.
class HostOutput::RoomSubscription {
 public:
  RoomSubscription(State& state, Notifier* room) : state_(state), room_(room) { state_.roomWaiters.push_back(room); }
  ~RoomSubscription() {
    std::vector<Notifier*>& waiters = state_.roomWaiters;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), room_), waiters.end());
  }
  RoomSubscription(const RoomSubscription&) = delete;
  RoomSubscription& operator=(const RoomSubscription&) = delete;

 private:
  State& state_;
  Notifier* room_;
};

HostOutput::HostOutput(int fd, OutputFlags flags) : flags_(flags), state_(std::make_shared<State>(fd)) {}

HostOutput::HostOutput(const Context::Executor& executor, int fd, OutputFlags flags) : HostOutput(fd, flags) {
  state_->attach(executor);
}

HostOutput::~HostOutput() { finish(); }

void HostOutput::finish() { state_->detach(); }

void HostOutput::write(std::string_view line, std::string_view payload) { state_->write(line, payload); }

void HostOutput::emit(const Message& m) { write(serializeMessage(m)); }

void HostOutput::state(std::string_view state) {
  Message m;
  m.Kind = "state";
  m.State = std::string(state);
  emit(m);
}

void HostOutput::connected(std::string_view route, bool viewLease, std::string_view verification,
                           std::string_view proxy) {
  Message m;
  m.Kind = "state";
  m.State = "connected";
  m.Transport = std::string(route);
  m.ViewLease = viewLease;
  m.Verification = std::string(verification);
  m.Proxy = std::string(proxy);
  emit(m);
}

void HostOutput::data(std::span<const std::uint8_t> payload) {
  Message m;
  m.Kind = "data";
  m.Data = base64::encode({reinterpret_cast<const char*>(payload.data()), payload.size()});
  emit(m);
}

void HostOutput::video(std::string_view payload) {
  Message m;
  m.Kind = "video";
  if (flags_.binaryIPC) {
    m.Size = static_cast<std::int64_t>(payload.size());
    write(serializeMessage(m), payload);
    return;
  }
  // The base64 alphabet needs no JSON escaping, so the line is built in one
  // sized buffer instead of encoding and then quoting a megabyte of text.
  static constexpr std::string_view kPrefix = "{\"kind\":\"video\",\"data\":\"";
  static constexpr std::string_view kSuffix = "\"}\n";
  if (payload.empty()) {
    write(serializeMessage(m));
    return;
  }
  std::string line;
  line.reserve(kPrefix.size() + base64::encodedLength(payload.size()) + kSuffix.size());
  line += kPrefix;
  base64::appendEncoded(line, payload);
  line += kSuffix;
  write(line);
}

void HostOutput::sent(std::uint64_t id) {
  Message m;
  m.ID = id;
  m.Kind = "sent";
  emit(m);
}

void HostOutput::peerAlive() {
  Message m;
  m.Kind = "trace";
  m.PeerAlive = true;
  emit(m);
}

void HostOutput::roundTrip(double milliseconds) {
  Message m;
  m.Kind = "trace";
  m.RoundTripMs = milliseconds;
  emit(m);
}

void HostOutput::candidates(std::size_t count) {
  Message m;
  m.Kind = "trace";
  m.Candidates = static_cast<std::int64_t>(count);
  emit(m);
}

void HostOutput::leaseGranted(std::uint64_t id) {
  Message m;
  m.ID = id;
  m.Kind = "view-lease";
  emit(m);
}

void HostOutput::leaseDisabled() {
  Message m;
  m.Kind = "view-lease-disabled";
  emit(m);
}

namespace {

double milliseconds(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000;
}

}  // namespace

void HostOutput::link(std::string_view route, const LinkReading& reading) {
  Message m;
  m.Kind = "link";
  m.Transport = std::string(route);
  m.RateBps = static_cast<std::int64_t>(reading.bitsPerSecond);
  m.AppLimited = reading.appLimited;
  m.MinRttMs = milliseconds(reading.minRtt);
  m.SmoothedRttMs = milliseconds(reading.smoothedRtt);
  m.PendingBytes = static_cast<std::int64_t>(reading.pendingBytes);
  m.SocketBytes = static_cast<std::int64_t>(reading.socketBytes);
  emit(m);
}

PhaseFinisher HostOutput::phase(std::string_view name) {
  if (!flags_.diagnostics) return {};
  Clock::time_point start = Clock::now();
  Message m;
  m.Kind = "trace";
  m.Phase = std::string(name);
  m.PhaseState = "start";
  emit(m);
  return PhaseFinisher(this, std::string(name), start);
}

void HostOutput::phaseEnded(std::string name, Clock::time_point start, const Error& outcome) {
  Message m;
  m.Kind = "trace";
  m.Phase = std::move(name);
  m.PhaseState = outcome ? "failed" : "done";
  m.PhaseMs = phaseMilliseconds(Clock::now() - start);
  m.Reason = phaseFailure(outcome);
  m.ProxyStatus = proxyAnswer(outcome);
  emit(m);
}

void PhaseFinisher::operator()(const Error& outcome) {
  if (HostOutput* output = std::exchange(output_, nullptr)) output->phaseEnded(std::move(name_), start_, outcome);
}

asio::awaitable<Error> HostOutput::awaitRoom(Context& context) {
  // A waiting task's frame may be destroyed after the output (with its
  // loop), so it keeps the state alive.
  std::shared_ptr<State> state = state_;
  if (state->hasRoom()) co_return Error{};
  Notifier room(context.executor());
  RoomSubscription subscription(*state, &room);
  while (!state->hasRoom()) {
    if (Error err = co_await room.wait(context)) co_return err;
  }
  co_return Error{};
}

}  // namespace kv::transport
