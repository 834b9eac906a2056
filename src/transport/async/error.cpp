/*
 * Builds the nodes behind `Error` and answers questions about a chain by walking it. The factories
 * pick a node type and turn empty input into an empty or plain error, so wrapped causes and joined
 * members are never empty. The classifiers at the end combine two searches: by node address for
 * the named values, and by stored code for library errors. The named values are built during
 * static initialization, so code that runs before them in that phase sees empty errors, which
 * match nothing.
 */
#include "transport/async/error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace kv::transport {

namespace {

class PlainError final : public ErrorDetail {
 public:
  explicit PlainError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

class WrappedError final : public ErrorDetail {
 public:
  WrappedError(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  std::vector<Error> causes() const override { return {cause_}; }

 private:
  std::string message_;
  Error cause_;
};

class JoinedError final : public ErrorDetail {
 public:
  explicit JoinedError(std::vector<Error> members) : members_(std::move(members)) {}
  std::string message() const override {
    std::string text;
    for (const Error& member : members_) {
      // Tests the text, not the position: members "a" and "b" give two lines, while leading
      // members with empty messages add no blank line.
      if (!text.empty()) text += '\n';
      text += member.message();
    }
    return text;
  }
  std::vector<Error> causes() const override { return members_; }

 private:
  std::vector<Error> members_;
};

class CodeError final : public ErrorDetail {
 public:
  explicit CodeError(const boost::system::error_code& ec) : code_(ec) {}
  std::string message() const override { return code_.message(); }
  // Points into this node, so the pointer is valid only while some Error holds the node.
  const boost::system::error_code* code() const override { return &code_; }

 private:
  boost::system::error_code code_;
};

template <class Test>
bool anyCode(const Error& err, Test test) {
  return err.visit([&test](const ErrorDetail& node) {
    // Nodes that carry no code return null and are passed over; the walk still goes on to their
    // causes.
    const boost::system::error_code* ec = node.code();
    return ec != nullptr && test(*ec);
  });
}

}  // namespace

std::vector<Error> ErrorDetail::causes() const { return {}; }

Error Error::make(std::string message) { return Error(std::make_shared<const PlainError>(std::move(message))); }

Error Error::wrap(std::string message, Error cause) {
  if (!cause) return make(std::move(message));
  return Error(std::make_shared<const WrappedError>(std::move(message), std::move(cause)));
}

Error Error::join(std::vector<Error> members) {
  std::vector<Error> kept;
  for (Error& member : members) {
    if (member) kept.push_back(std::move(member));
  }
  if (kept.empty()) return {};
  // Even a lone member gets a node above it: the join of just e is not == e, yet is(e) finds it
  // one level down.
  return Error(std::make_shared<const JoinedError>(std::move(kept)));
}

// Two calls with the same code give different nodes, so search for codes with `hasCode`, not with
// `is` or ==.
Error Error::fromCode(const boost::system::error_code& ec) {
  if (!ec) return {};
  return Error(std::make_shared<const CodeError>(ec));
}

std::string Error::message() const { return node_ ? node_->message() : std::string(); }

bool Error::is(const Error& target) const {
  if (!target) return false;
  const ErrorDetail* wanted = target.node_.get();
  // Compares addresses: errors made separately from the same text do not match, while a copy does
  // because it shares the node.
  return visit([wanted](const ErrorDetail& node) { return &node == wanted; });
}

bool Error::hasCode(const boost::system::error_code& ec) const {
  return anyCode(*this, [&ec](const boost::system::error_code& c) { return c == ec; });
}

const Error errCanceled = Error::make("context canceled");
const Error errDeadlineExceeded = Error::make("context deadline exceeded");
const Error errTimeout = Error::make("i/o timeout");
const Error errClosed = Error::make("use of closed network connection");
const Error errUnexpectedEof = Error::make("unexpected EOF");

namespace asio = boost::asio;
namespace beast = boost::beast;

bool isCanceled(const Error& err) { return err.is(errCanceled) || err.hasCode(asio::error::operation_aborted); }

bool isTimeout(const Error& err) {
  if (err.is(errDeadlineExceeded) || err.is(errTimeout)) return true;
  return anyCode(err, [](const boost::system::error_code& ec) {
    return ec == asio::error::timed_out || ec == beast::error::timeout;
  });
}

bool isEndOfStream(const Error& err) {
  return anyCode(err, [](const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream;
  });
}

bool isUnexpectedEnd(const Error& err) {
  if (err.is(errUnexpectedEof)) return true;
  return anyCode(err, [](const boost::system::error_code& ec) {
    // stream_truncated means the TLS peer ended the connection without its closing message, so the
    // data may be cut short.
    return ec == asio::ssl::error::stream_truncated || ec == beast::http::error::partial_message;
  });
}

bool isClosedConnection(const Error& err) {
  if (err.is(errClosed)) return true;
  return anyCode(err, [](const boost::system::error_code& ec) {
    // bad_descriptor is also what the in-memory pipe reports for an end that was closed locally.
    return ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
           ec == beast::websocket::error::closed;
  });
}

}  // namespace kv::transport
