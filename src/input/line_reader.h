#pragma once

// Reads lines from a file descriptor through one fixed buffer that is never
// enlarged: a line that does not fit, together with its line feed, ends the
// input as end of file does. One carriage return before the line feed is
// dropped; the last line may lack its line feed.

#include <cstddef>
#include <string_view>

namespace kv::input {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call; false at the end of input, on
  // a read error or on a line that is too long.
  bool next(std::string_view* line);

 private:
  enum class Fill { Data, End, Error };
  // Moves the unconsumed bytes to the front and appends what the descriptor
  // has after them.
  Fill fill();

  int fd_;
  char buffer_[kBufferSize];
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last buffered byte
  bool finished_ = false;
};

}  // namespace kv::input
