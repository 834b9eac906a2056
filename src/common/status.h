#pragma once

#include <string>
#include <utility>

namespace kv {

// The result of an operation of the shared helpers: success, or a failure
// with a one-line message. Cheap to pass around by value.
class Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}
  std::string message_;
  bool failed_ = false;
};

}  // namespace kv
