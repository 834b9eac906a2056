/*
 * Cuts the buffered bytes between begin_ and end_ into lines. next() searches them for a line feed
 * and calls fill() for more when there is none; fill() asks stopRequested() before each read, so a
 * stop wins over input that is ready at the same time. Once finished_ is set, later calls return
 * false.
 */
#include "input/line_reader.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace kv::input {

bool LineReader::stopRequested(int timeoutMs) const {
  if (stopFd_ < 0) return false;
  pollfd watched[2] = {{stopFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
  while (::poll(watched, 2, timeoutMs) < 0) {
    if (errno != EINTR) return false;  // the read below then reports the trouble
  }
  return watched[0].revents != 0;
}

LineReader::Fill LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    if (stopRequested(-1)) return Fill::Error;
    const ssize_t n = ::read(fd_, buffer_ + end_, kBufferSize - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return Fill::Data;
    }
    if (n == 0) return Fill::End;
    if (errno != EINTR) return Fill::Error;
  }
}

bool LineReader::next(std::string_view* line) {
  if (finished_ || stopRequested(0)) {
    finished_ = true;
    return false;
  }
  std::size_t scanned = begin_;
  for (;;) {
    const void* nl = std::memchr(buffer_ + scanned, '\n', end_ - scanned);
    if (nl) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_);
      std::size_t length = at - begin_;
      if (length > 0 && buffer_[at - 1] == '\r') --length;
      *line = std::string_view(buffer_ + begin_, length);
      begin_ = at + 1;
      return true;
    }
    // Leaving here also keeps fill() from asking read() for 0 bytes, which would return 0 and look
    // like the end of input.
    if (end_ - begin_ == kBufferSize) break;  // full without a line feed: too long
    const std::size_t pending = end_ - begin_;
    const Fill result = fill();
    if (result != Fill::Data) {
      finished_ = true;
      if (result == Fill::Error || pending == 0) return false;
      *line = std::string_view(buffer_ + begin_, pending);  // last line, no line feed
      begin_ = end_;
      return true;
    }
    // fill() may have moved the data, so the position is rebuilt from begin_: 50 pending bytes
    // that began at 100 now begin at 0, and the search resumes at 50.
    scanned = begin_ + pending;
  }
  finished_ = true;
  return false;
}

}  // namespace kv::input
