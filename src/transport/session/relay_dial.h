#pragma once

// The relay's way in: dial the service's relay endpoint for the session and
// upgrade the connection to the WebSocket that the relay carrier runs on
// (relay_carrier.h).

#include <boost/asio/awaitable.hpp>

#include <string>

#include "transport/async/context.h"
#include "transport/http_client.h"
#include "transport/service_access.h"
#include "transport/session/relay_carrier.h"

namespace kv::transport {

// The relay's URL for the session: the API's URL of the route "relay/" +
// session (apiURL), under "wss" for an https origin and "ws" otherwise.
std::string relayEndpoint(const std::string& origin, const std::string& session);

// What a dial asks for besides the service access.
struct RelayDialOptions {
  Clock::time_point deadline{};  // limits each step of the dial and the upgrade
  bool wantLeases = false;       // take in-band view leases when the relay grants them
  LeaseProof proof;              // called with each lease the relay grants
};

// Opens the relay WebSocket for the session of `access` under `dialContext`
// and makes the carrier, bound to `carrierContext`: a view-lease carrier
// when the relay's upgrade answer grants leases (header
// "X-Kestrovane-View-Lease" whose first value is exactly "1") and the
// options want them, a plain one otherwise. A refused upgrade fails with
// statusError for a terminal status, errRedirectDenied for a redirect, the
// WebSocket's own error otherwise.
boost::asio::awaitable<Error> openRelay(ContextPtr dialContext, const ContextPtr& carrierContext,
                                        const ServiceAccess& access, RelayDialOptions options, RelayOpening* out);

// The part of openRelay after the dial: runs the WebSocket upgrade on
// `connection`, a stream already open to the relay, with the access token
// as the Bearer credential, then makes and starts the carrier as openRelay
// does. The stream is closed on failure.
boost::asio::awaitable<Error> upgradeRelay(OpenedConnection connection, ContextPtr dialContext,
                                           const ContextPtr& carrierContext, const ServiceAccess& access,
                                           RelayDialOptions options, RelayOpening* out);

}  // namespace kv::transport
