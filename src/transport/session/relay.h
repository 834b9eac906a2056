#pragma once

// The relay route: the session's relay carrier secured by the pinned peer
// handshake.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "transport/async/context.h"
#include "transport/config.h"
#include "transport/protocol/secure.h"

namespace kv::transport {

// Bounds opening the relay WebSocket; the HTTP client's own 5 s limit lies
// inside it.
inline constexpr std::chrono::seconds kRelayDialTimeout{8};
// Bounds the secure handshake over the relay, counted from the end of the
// dial: the peer may join the relay late.
inline constexpr std::chrono::seconds kRelayHandshakeTimeout{8};

// Opens the relay for `cfg`'s session (phase "relay-dial") and runs the
// pinned handshake against `peerKey` over it (phase "relay-handshake"). The
// carrier lives at most as long as `context`. A handshake that runs out of
// time fails with errRelayPeerWait joined to the handshake's own error. When
// the relay granted in-band view leases and `cfg` has a lease holder, the
// carrier becomes the session's lease requester once the channel is secure.
boost::asio::awaitable<HandshakeResult> connectRelay(ContextPtr context, std::string seed, std::string peerKey,
                                                     Config cfg);

}  // namespace kv::transport
