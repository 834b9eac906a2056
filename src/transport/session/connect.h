#pragma once

// One connection attempt to the peer: learn who the peer is and where it can
// be reached from the session's transport record, try the direct route
// inside the local network, and fall back to the relay.
//
// The supervisor calls `connect` once per attempt with the attempt's context
// (the network attempt's context: a network change cancels it) and a copy of
// the configuration carrying the attempt's `Recovery`, `recoveryAttempt`,
// `PreferRelay` and `lastDirect`, plus the shared `relayPeer` and
// `viewLease`. The result's kind tells the supervisor which route was last
// tried, on success and on failure alike.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "transport/async/context.h"
#include "transport/config.h"
#include "transport/protocol/secure.h"
#include "transport/session/direct.h"

namespace kv::transport {

inline constexpr std::string_view kPeerProtocol = "native-v2";
inline constexpr int kPeerKeyPolls = 15;
inline constexpr std::chrono::milliseconds kPeerKeyPollPause{200};
inline constexpr std::chrono::milliseconds kDirectMetadataPause{150};
inline constexpr std::chrono::seconds kDirectBudget{3};
inline constexpr std::chrono::seconds kDirectLongBudget{8};

extern const Error errPeerIdentityUnavailable;  // "peer identity unavailable"
extern const Error errDirectRouteUnavailable;   // "direct route unavailable"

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

struct ConnectResult {
  SecurePtr channel;
  std::string kind;  // "direct", "relay", or "" when no route was tried
  Error err;
};

boost::asio::awaitable<ConnectResult> connect(ContextPtr attempt, std::string seed, Config cfg);

}  // namespace kv::transport
