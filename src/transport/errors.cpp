#include "transport/errors.h"

namespace kv::transport {

const Error errRelayPeerWait = Error::make("relay peer handshake timed out");
const Error errInvalidViewLeaseResponse = Error::make("invalid server image proof");
const Error errUnsupportedViewLease = Error::make("view lease endpoint unavailable");

std::string StatusError::message() const { return "API status " + std::to_string(code); }

std::string WebSocketCloseError::message() const { return "websocket: close " + std::to_string(code); }

std::string ProxyError::message() const {
  switch (kind) {
    case Kind::Unreachable: return "proxy unreachable";
    case Kind::Timeout: return "proxy timed out";
    case Kind::Refused: return "proxy refused the tunnel with status " + std::to_string(status);
    case Kind::AuthRequired: return "proxy requires credentials";
    case Kind::Failed: return "proxy answer invalid";
  }
  return "proxy failed";
}

bool isTerminal(const Error& err) {
  // Every StatusError of the chain counts, joined members included.
  return err.visit([](const ErrorDetail& node) {
    if (const auto* proxy = dynamic_cast<const ProxyError*>(&node))
      return proxy->kind == ProxyError::Kind::AuthRequired;
    const auto* status = dynamic_cast<const StatusError*>(&node);
    if (status == nullptr) return false;
    switch (status->code) {
      case 400:
      case 401:
      case 403:
      case 404:
      case 409:
      case 410:
      case 422: return true;
      default: return false;
    }
  });
}

}  // namespace kv::transport
