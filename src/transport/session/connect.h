#pragma once

// One connection attempt to the peer: learn who the peer is and where it can
// be reached from the session's transport record, try the direct route
// inside the local network, and fall back to the relay.
//
// The supervisor calls `connect` once per attempt with the attempt's context
// (the network attempt's context: a network change cancels it), this side's
// identity, the service access and its route plan, which `connect` only
// asks; the supervisor reports the outcome to the plan. The result names the
// route last tried, on success and on failure alike, the peer it pinned, and
// carries the relay's lease requester for the supervisor to install.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "transport/async/context.h"
#include "transport/host_output.h"
#include "transport/protocol/secure.h"
#include "transport/service_access.h"
#include "transport/session/direct.h"
#include "transport/session/route_plan.h"
#include "transport/session_identity.h"

namespace kv::transport {

inline constexpr std::string_view kPeerProtocol = "native-v2";
inline constexpr int kPeerKeyPolls = 15;
inline constexpr std::chrono::milliseconds kPeerKeyPollPause{200};
inline constexpr std::chrono::milliseconds kDirectMetadataPause{150};

extern const Error errPeerIdentityUnavailable;  // "peer identity unavailable"
extern const Error errDirectRouteUnavailable;   // "direct route unavailable"

class ViewLeaseRequester;

// One connection attempt's outcome.
struct ConnectResult {
  SecurePtr channel{};
  // The route last tried, on success and on failure alike; None when the
  // attempt ended before a route was tried.
  Route route = Route::None;
  // On success, the peer's 32-byte key that the channel is pinned to.
  std::string peer{};
  // The relay's in-band lease requester, when the relay offers leases. The
  // supervisor installs it (or, on the direct route, its own).
  std::shared_ptr<ViewLeaseRequester> requester{};
  Error err{};
};

// The session's transport record. Each answer refreshes it in place: a key
// an answer leaves out keeps its value, a present "candidates" list replaces
// the old one.
struct Metadata {
  std::string Protocol;
  std::string DirectStatus;
  std::string PeerID;
  std::string PeerPublicKey;
  std::vector<Candidate> Candidates;
  bool Host = false;
};

Error decodeMetadata(const json::Value& document, Metadata* out);
// {"candidates":[{"ip":...,"port":...},...]}, [] when there are none.
std::string candidatesBody(const std::vector<Candidate>& candidates);

boost::asio::awaitable<ConnectResult> connect(ContextPtr attempt, SessionIdentityPtr identity, ServiceAccessPtr access,
                                              const RoutePlan& plan, HostOutput& output);

}  // namespace kv::transport
