#pragma once

// Test hooks of the secure peer channel. Kept out of secure.h so that the
// channel's users never see OpenSSL types.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "transport/async/context.h"
#include "transport/async/stream.h"
#include "transport/protocol/identity.h"
#include "transport/protocol/secure.h"

namespace kv::transport {

// Handshake with a credential made elsewhere (any key type); lets a test
// play a peer whose certificate is foreign or whose clock is off.
boost::asio::awaitable<HandshakeResult> handshakeWithIdentity(ContextPtr context, AnyStream& connection,
                                                              const Identity& identity, std::string session,
                                                              std::string peerKey, bool host);

}  // namespace kv::transport
