#include "transport/ipc_output.h"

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
#include <string>
#include <vector>

#include "common/base64.h"
#include "transport/async/queue.h"

namespace kv::transport {

namespace asio = boost::asio;

std::mutex outputMu;

namespace {

// Everything below is guarded by outputMu.
struct Output {
  int fd = STDOUT_FILENO;
  // Bytes the descriptor has not taken yet, oldest first; `frontDone` of the
  // first string are already written.
  std::deque<std::string> queue;
  std::size_t queued = 0;
  std::size_t frontDone = 0;
  // A write failed (the host application closed its end): from now on
  // messages are dropped.
  bool failed = false;

  // While an OutputWriter is attached to a pipe or socket: a non-blocking
  // duplicate of the descriptor that the loop waits on.
  std::optional<asio::posix::stream_descriptor> waiter;
  int blockingFlags = 0;
  bool waiting = false;
  std::vector<Notifier*> roomWaiters;
};

Output& output() {
  static Output state;
  return state;
}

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

// Writes what the descriptor takes and returns how much that was. Attached,
// it stops where the pipe is full; otherwise it waits for room and writes
// everything. A failure marks the output failed.
std::size_t writeParts(Output& out, iovec* parts, int count) {
  std::size_t total = 0;
  while (count > 0) {
    ssize_t n = ::writev(out.fd, parts, count);
    if (n >= 0) {
      total += static_cast<std::size_t>(n);
      advance(parts, count, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (out.waiter) return total;
      pollfd writable{out.fd, POLLOUT, 0};
      ::poll(&writable, 1, -1);
      continue;
    }
    out.failed = true;
    return total;
  }
  return total;
}

void notifyRoom(Output& out) {
  if (out.queued >= kOutputQueueMax && !out.failed) return;
  for (Notifier* waiter : out.roomWaiters) waiter->notify();
}

void dropQueue(Output& out) {
  out.queue.clear();
  out.queued = 0;
  out.frontDone = 0;
}

// Writes queued bytes, oldest first, until the descriptor takes no more.
void drain(Output& out) {
  constexpr int kGather = 16;
  while (!out.queue.empty() && !out.failed) {
    iovec parts[kGather];
    int count = 0;
    std::size_t offered = 0;
    for (auto it = out.queue.begin(); it != out.queue.end() && count < kGather; ++it, ++count) {
      const std::size_t skip = count == 0 ? out.frontDone : 0;
      parts[count] = {it->data() + skip, it->size() - skip};
      offered += it->size() - skip;
    }
    const std::size_t written = writeParts(out, parts, count);
    out.queued -= written;
    std::size_t consumed = out.frontDone + written;
    while (!out.queue.empty() && consumed >= out.queue.front().size()) {
      consumed -= out.queue.front().size();
      out.queue.pop_front();
    }
    out.frontDone = consumed;
    if (written < offered) break;  // the pipe is full, or writing failed
  }
  if (out.failed) dropQueue(out);
}

void armWait(Output& out);

void onWritable(const boost::system::error_code& ec) {
  std::lock_guard<std::mutex> lock(outputMu);
  Output& out = output();
  out.waiting = false;
  if (ec == asio::error::operation_aborted || !out.waiter) return;
  if (ec) out.failed = true;
  drain(out);
  if (out.failed) dropQueue(out);
  armWait(out);
  notifyRoom(out);
}

void armWait(Output& out) {
  if (!out.waiter || out.waiting || out.queue.empty()) return;
  out.waiting = true;
  out.waiter->async_wait(asio::posix::descriptor_base::wait_write, onWritable);
}

// One whole message: written at once as far as the descriptor takes it,
// the rest queued behind what already waits.
void write(std::string_view line, std::string_view payload = {}) {
  std::lock_guard<std::mutex> lock(outputMu);
  Output& out = output();
  if (out.failed) return;
  const std::size_t size = line.size() + payload.size();
  std::size_t done = 0;
  if (out.queue.empty()) {
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()},
                      {const_cast<char*>(payload.data()), payload.size()}};
    done = writeParts(out, parts, payload.empty() ? 1 : 2);
    if (out.failed || done == size) return;
  }
  std::string rest;
  rest.reserve(size - done);
  if (done < line.size()) rest.append(line.substr(done));
  rest.append(payload.substr(done > line.size() ? done - line.size() : 0));
  out.queued += rest.size();
  out.queue.push_back(std::move(rest));
  armWait(out);
}

// Grows a pipe towards kIpcPipeCapacity, halving down to 256 KiB (two
// packets) when the system's limits refuse the larger sizes.
// Systems without resizable pipes keep theirs.
void widenPipe([[maybe_unused]] int fd) {
#ifdef F_SETPIPE_SZ
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  for (int size = kIpcPipeCapacity; size >= 256 * 1024; size /= 2) {
    if (::fcntl(fd, F_GETPIPE_SZ) >= size || ::fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
  }
#endif
}

// A pipe or a socket can be waited on by the loop; a file or a terminal
// cannot (or should not be switched to non-blocking mode under its owner).
bool loopCanWaitOn(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

}  // namespace

void setOutputFd(int fd) {
  std::lock_guard<std::mutex> lock(outputMu);
  Output& out = output();
  out.fd = fd;
  out.failed = false;
  dropQueue(out);
}

void widenIpcPipes(int inputFd) {
  widenPipe(inputFd);
  std::lock_guard<std::mutex> lock(outputMu);
  widenPipe(output().fd);
}

void emit(const Message& m) { write(serializeMessage(m)); }

void emitVideo(std::string_view payload, bool binaryIPC) {
  Message m;
  m.Kind = "video";
  if (binaryIPC) {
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

asio::awaitable<Error> outputRoom(Context& context) {
  auto hasRoom = [] {
    std::lock_guard<std::mutex> lock(outputMu);
    const Output& out = output();
    return !out.waiter || out.failed || out.queued < kOutputQueueMax;
  };
  if (hasRoom()) co_return Error{};
  Notifier room(context.executor());
  {
    std::lock_guard<std::mutex> lock(outputMu);
    output().roomWaiters.push_back(&room);
  }
  Error err;
  while (!hasRoom()) {
    if ((err = co_await room.wait(context))) break;
  }
  std::lock_guard<std::mutex> lock(outputMu);
  std::vector<Notifier*>& waiters = output().roomWaiters;
  waiters.erase(std::remove(waiters.begin(), waiters.end(), &room), waiters.end());
  co_return err;
}

OutputWriter::OutputWriter(const Context::Executor& executor) {
  std::lock_guard<std::mutex> lock(outputMu);
  Output& out = output();
  if (!loopCanWaitOn(out.fd)) return;
  const int own = ::fcntl(out.fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  const int flags = ::fcntl(own, F_GETFL);
  // The flag lives in the open file shared with out.fd, so both turn
  // non-blocking.
  if (flags < 0 || ::fcntl(own, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(own);
    return;
  }
  out.blockingFlags = flags & ~O_NONBLOCK;
  out.waiter.emplace(executor, own);
}

void OutputWriter::finish() {
  if (finished_) return;
  finished_ = true;
  std::lock_guard<std::mutex> lock(outputMu);
  Output& out = output();
  if (out.waiter) {
    ::fcntl(out.waiter->native_handle(), F_SETFL, out.blockingFlags);
    boost::system::error_code ignored;
    out.waiter->close(ignored);
    out.waiter.reset();
  }
  drain(out);
  notifyRoom(out);
}

}  // namespace kv::transport
