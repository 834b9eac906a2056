#pragma once

// The transport's one error type.
//
// An `Error` is empty on success. A failure carries a fixed one-line message
// and may wrap one cause or join several errors; callers decide what happened
// by searching the chain (the error and everything it wraps, joined members
// included), never by reading the text:
//   - `is(target)`:  the chain holds that very value (named errors are made
//     once and compared by identity);
//   - `as<T>()`:     the first typed record of type T in the chain;
//   - `hasCode(ec)`: the chain holds that system/asio/beast/ssl error code.
// Error codes from asio and friends travel inside the chain unchanged, so
// time-outs, cancellation, end of stream and closed connections stay
// recognisable wherever they surface.
//
// Values are immutable and cheap to copy (one shared pointer).

#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kv::transport {

class Error;

// One node of an error chain. Typed records derive from it and add fields;
// `causes` lists what the node wraps (nothing, one cause, or joined members).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string message() const = 0;
  virtual std::vector<Error> causes() const;
  // The system error code this node stands for, if it is one.
  virtual const boost::system::error_code* code() const { return nullptr; }
};

class Error {
 public:
  Error() = default;

  // A new failure with a fixed message. Every call makes a distinct value.
  static Error make(std::string message);
  // A failure with its own message that wraps `cause` (empty cause: plain).
  static Error wrap(std::string message, Error cause);
  // All non-empty members; empty when every member is empty. The message is
  // the members' messages on separate lines.
  static Error join(std::vector<Error> members);
  // An error for a system/asio code; empty when `ec` holds no error.
  static Error fromCode(const boost::system::error_code& ec);
  // A typed record: Error::of<StatusError>(404).
  template <class T, class... Args>
  static Error of(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  std::string message() const;

  // This node only (not the chain).
  const ErrorDetail* detail() const { return node_.get(); }

  bool is(const Error& target) const;
  bool hasCode(const boost::system::error_code& ec) const;
  template <class T>
  const T* as() const {
    const T* found = nullptr;
    visit([&found](const ErrorDetail& node) {
      found = dynamic_cast<const T*>(&node);
      return found != nullptr;
    });
    return found;
  }
  // Calls `test` on every node of the chain, depth first, until it returns
  // true; returns whether it did.
  template <class Test>
  bool visit(Test&& test) const {
    if (!node_) return false;
    if (test(*node_)) return true;
    for (const Error& cause : node_->causes()) {
      if (cause.visit(test)) return true;
    }
    return false;
  }

  // Identity, not message equality.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  explicit Error(std::shared_ptr<const ErrorDetail> node) : node_(std::move(node)) {}
  std::shared_ptr<const ErrorDetail> node_;
};

// ---- Errors of the runtime itself ----

// The context was cancelled.
extern const Error errCanceled;
// The context's deadline passed.
extern const Error errDeadlineExceeded;
// A deadline on one read or write passed (a network time-out).
extern const Error errTimeout;
// The connection was closed locally before or during the operation.
extern const Error errClosed;
// The stream ended in the middle of a unit that needed more bytes.
extern const Error errUnexpectedEof;

// Classification over the chain, covering the runtime's own values and the
// matching asio/beast/ssl codes.
bool isCanceled(const Error& err);          // errCanceled or operation_aborted
bool isTimeout(const Error& err);           // deadline, i/o timeout, timed_out, beast timeout
bool isEndOfStream(const Error& err);       // asio eof, beast http end_of_stream
bool isUnexpectedEnd(const Error& err);     // errUnexpectedEof, ssl stream_truncated, http partial_message
bool isClosedConnection(const Error& err);  // errClosed, bad_descriptor, not_connected, websocket closed

}  // namespace kv::transport
