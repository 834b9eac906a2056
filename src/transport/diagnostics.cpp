#include "transport/diagnostics.h"

#include <boost/beast/websocket/error.hpp>

#include <chrono>

#include "transport/errors.h"

namespace kv::transport {
namespace {

const char* closeStatusReason(int status) {
  switch (status) {
    case 1000:
    case 1001: return "peer-closed";
    case 1006: return "relay-abnormal-closed";
    case 1008: return "relay-policy-closed";
    case 1009: return "relay-message-too-big";
    default: return "relay-closed";
  }
}

// The close status carried by the chain, or 0. A read over the size limit
// makes the WebSocket client close with 1009 itself, so it counts as a close.
int closeStatus(const Error& err) {
  if (const auto* closed = err.as<WebSocketCloseError>()) return closed->code;
  if (err.hasCode(boost::beast::websocket::error::message_too_big)) return 1009;
  return 0;
}

const char* proxyReason(const ProxyError& failure) {
  switch (failure.kind) {
    case ProxyError::Kind::Unreachable: return "proxy-unreachable";
    case ProxyError::Kind::Timeout: return "proxy-timeout";
    case ProxyError::Kind::Refused: return "proxy-refused";
    case ProxyError::Kind::AuthRequired: return "proxy-auth-required";
    case ProxyError::Kind::Failed: break;
  }
  return "proxy-failed";
}

}  // namespace

std::string phaseFailure(const Error& err) {
  if (!err) return {};
  std::string prefix;
  if (const auto* io = err.as<ExchangeIoError>()) {
    if (io->operation == "read" || io->operation == "write") prefix = io->operation + "-";
  }
  if (isCanceled(err)) return prefix + "canceled";
  if (const auto* proxy = err.as<ProxyError>()) return proxyReason(*proxy);
  if (isTimeout(err)) return prefix + "timeout";
  if (err.is(errInvalidViewLeaseResponse)) return "relay-proof-invalid";
  if (int status = closeStatus(err)) return closeStatusReason(status);
  if (err.as<RelayReadError>() != nullptr) return "relay-abnormal-closed";
  if (isEndOfStream(err) || isUnexpectedEnd(err) || isClosedConnection(err)) return "peer-closed";
  if (isTerminal(err)) return "unauthorized";
  return prefix + "failed";
}

int proxyAnswer(const Error& err) {
  const auto* proxy = err.as<ProxyError>();
  return proxy != nullptr ? proxy->status : 0;
}

// Cuts to whole microseconds before dividing, so 1.2349 ms gives 1.234.
double phaseMilliseconds(Clock::duration elapsed) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return static_cast<double>(micros) / 1000.0;
}

}  // namespace kv::transport
