#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace kv {

// A system's own message text (strerror, strsignal) written as our messages
// are: the first letter in lower case, unless it starts an acronym ("CPU
// time limit exceeded" stays as it is). The one place that does this.
inline std::string messageCase(std::string text) {
  auto upper = [&](std::size_t i) { return i < text.size() && text[i] >= 'A' && text[i] <= 'Z'; };
  if (upper(0) && !upper(1)) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// strerror's text for `errnum`, in message case.
inline std::string errnoText(int errnum) { return messageCase(std::strerror(errnum)); }

// The result of an operation of the shared helpers and the programs that use
// them: success, or a failure with a one-line message. A failed system call
// also keeps its errno, so that callers can tell "does not exist" apart from
// other failures without reading the text. Cheap to pass around by value.
class Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), 0); }
  // "<context>: <reason>", the reason being errnoText(errnum).
  static Status systemError(std::string_view context, int errnum) {
    std::string message(context);
    message += ": ";
    message += errnoText(errnum);
    return Status(std::move(message), errnum);
  }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  // The errno of a failed system call; 0 for every other status.
  int errnum() const { return errnum_; }
  bool notFound() const { return errnum_ == ENOENT; }

 private:
  Status(std::string message, int errnum) : message_(std::move(message)), errnum_(errnum), failed_(true) {}
  std::string message_;
  int errnum_ = 0;
  bool failed_ = false;
};

}  // namespace kv
