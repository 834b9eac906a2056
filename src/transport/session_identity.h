#pragma once

// Who this side of the session is, as the peer handshake and the routes
// need it: split once from the configuration at start-up and shared, never
// copied, by everything that secures a connection.

#include <memory>
#include <string>

namespace kv::transport {

struct SessionIdentity {
  std::string seed;  // secret: the 32-byte Ed25519 seed; never written anywhere
  std::string session;
  bool host = false;  // the role: host (sends video) or viewer
};

using SessionIdentityPtr = std::shared_ptr<const SessionIdentity>;

}  // namespace kv::transport
