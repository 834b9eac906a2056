#pragma once

// The agent's error value: empty on success, otherwise one line of text.
// A failed system call also keeps its errno, so that callers can tell
// "does not exist" apart from other failures without reading the text.

#include <string>
#include <string_view>
#include <utility>

namespace kv::agent {

class Error {
 public:
  Error() = default;  // success

  static Error message(std::string text) { return Error(std::move(text), 0); }
  // "<operation> <path>: <reason>", the reason being strerror's text.
  static Error system(std::string_view operation, std::string_view path, int errnum);

  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  int errnum() const { return errnum_; }
  bool notFound() const;

 private:
  Error(std::string text, int errnum) : text_(std::move(text)), errnum_(errnum), failed_(true) {}
  std::string text_;
  int errnum_ = 0;
  bool failed_ = false;
};

// strerror's text with its first letter in lower case, as in every other
// message of this program.
std::string systemReason(int errnum);

}  // namespace kv::agent
