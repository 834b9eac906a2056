#pragma once

// Reads lines from a file descriptor through one fixed buffer that is never
// enlarged: a line that does not fit, together with its line feed, ends the
// input as end of file does. One carriage return before the line feed is
// dropped; the last line may lack its line feed. An optional stop
// descriptor ends the input as soon as it becomes readable, even while a
// read would block.

#include <cstddef>
#include <string_view>

namespace kv::input {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit LineReader(int fd, int stopFd = -1) : fd_(fd), stopFd_(stopFd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call; false at the end of input, on
  // a read error, on a line that is too long or once a stop was requested.
  bool next(std::string_view* line);

 private:
  enum class Fill { Data, End, Error };
  // Waits up to `timeoutMs` (-1: no limit) until the input or the stop
  // descriptor is readable; true for a stop.
  bool stopRequested(int timeoutMs) const;
  // Moves the unconsumed bytes to the front and appends what the descriptor
  // has after them.
  Fill fill();

  int fd_;
  int stopFd_;
  char buffer_[kBufferSize];
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last buffered byte
  bool finished_ = false;
};

}  // namespace kv::input
