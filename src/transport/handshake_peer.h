#pragma once

// How the peer connection and the relay carrier secure a connection they
// obtained: the handshake under a deadline, as this side's session identity,
// and the connection closed when it fails.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "transport/async/context.h"
#include "transport/async/stream.h"
#include "transport/protocol/secure.h"
#include "transport/session_identity.h"

namespace kv::transport {

// Takes the connection: on success the channel owns it, on failure it is
// closed. The limit derived from `deadline` is released on every way out.
boost::asio::awaitable<HandshakeResult> handshakePeer(ContextPtr context, const SessionIdentity& identity,
                                                      std::string peerKey, AnyStream connection,
                                                      Clock::time_point deadline);

}  // namespace kv::transport
