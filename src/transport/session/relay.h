#pragma once

// The relay route: the session's relay carrier secured by the pinned peer
// handshake.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "transport/async/context.h"
#include "transport/host_output.h"
#include "transport/protocol/secure.h"
#include "transport/service_access.h"
#include "transport/session/connect.h"
#include "transport/session_identity.h"

namespace kv::transport {

// Bounds opening the relay WebSocket; the HTTP client's own 5 s limit lies
// inside it.
inline constexpr std::chrono::seconds kRelayDialTimeout{8};
// Bounds the secure handshake over the relay, counted from the end of the
// dial: the peer may join the relay late.
inline constexpr std::chrono::seconds kRelayHandshakeTimeout{8};

// Opens the relay for the session of `access` (phase "relay-dial") and runs
// the pinned handshake as `identity` against `peerKey` over it (phase
// "relay-handshake"). The
// carrier lives at most as long as `context`. A handshake that runs out of
// time fails with errRelayPeerWait joined to the handshake's own error. When
// the relay granted in-band view leases and the caller takes them
// (`viewLeases`, as the transport always does), the result carries the
// carrier as the lease requester for the caller to install; its grants go
// to `output`.
boost::asio::awaitable<ConnectResult> connectRelay(ContextPtr context, const SessionIdentity& identity,
                                                   std::string peerKey, const ServiceAccess& access, HostOutput& output,
                                                   bool viewLeases = true);

}  // namespace kv::transport
