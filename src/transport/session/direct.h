#pragma once

// The direct route inside the local network: which addresses may be dialled,
// the listener one side opens and publishes, and the two ways of obtaining a
// secured TCP connection (accepting, dialling).
//
// Only private IPv4 addresses (RFC 1918) are ever published or dialled, and
// only ports from 1024: a session record that names anything else can make
// this side knock on no other door.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "transport/async/context.h"
#include "transport/host_output.h"
#include "transport/network_interfaces.h"
#include "transport/protocol/secure.h"
#include "transport/session/direct_admission.h"
#include "transport/session_identity.h"

namespace kv::transport {

inline constexpr std::size_t kListenerCandidatesMax = 8;
inline constexpr std::chrono::milliseconds kCandidateDialTimeout{300};

// One direct-route address as the session record carries it.
struct Candidate {
  std::string IP;
  std::int64_t Port = 0;
};

// Whether a listed candidate may be dialled: `ip` is a plain dotted-decimal
// IPv4 address (no IPv6 form) in 10/8, 172.16/12 or 192.168/16, and the port
// is 1024 to 65535.
bool localCandidate(std::string_view ip, std::int64_t port);

// The candidates of a listener on `port`: each private IPv4 address (also in
// IPv4-mapped IPv6 form) of `interfaces`, in the order listed, at most 8.
std::vector<Candidate> listenerCandidates(const std::vector<NetworkInterface>& interfaces, std::uint16_t port);

// Whether this process may open a direct listener; asked every time one
// would be opened. Replaceable (tests refuse it).
using ListenPolicy = std::function<bool(Context&)>;
extern ListenPolicy listenPermission;
bool directListenerPermitted(Context& context);

// The direct listener: TCP on 0.0.0.0 with a port the system picks, closed
// when the attempt ends or the listener is destroyed. It serves only the
// addresses it published: a connection that arrives on any other local
// address is closed at once. Who gets a handshake slot, and for how long, is
// in direct_admission.h.
class DirectListener {
 public:
  // Runs the listener procedure: asks the policy (phase "direct-policy",
  // under `policyContext`), listens, and collects the candidates. Nothing
  // when the policy refuses, listening fails or no private address exists.
  static std::unique_ptr<DirectListener> open(const ContextPtr& attempt, Context& policyContext, HostOutput& output);

  ~DirectListener();
  DirectListener(const DirectListener&) = delete;
  DirectListener& operator=(const DirectListener&) = delete;

  const std::vector<Candidate>& candidates() const { return candidates_; }

  // Accepts connections until `deadline` and secures them as `identity`
  // against `peerKey`, up to kHandshakesAtOnce at once, each within its own
  // limits (never past `deadline`); the first secured one wins and the
  // others are closed. Nothing when the deadline passes, the listener closes
  // or the attempt ends first. The handshakes share the identity and may
  // outlive the call.
  boost::asio::awaitable<SecurePtr> acceptSecure(const ContextPtr& attempt, Clock::time_point deadline,
                                                 SessionIdentityPtr identity, const std::string& peerKey);

  void close();

  struct State;

 private:
  explicit DirectListener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::vector<Candidate> candidates_;
  Context::Hook closeOnEnd_;
};

// Dials `address` ("a.b.c.d:port") with the 300 ms limit (never past
// `deadline`) and secures the connection as `identity` against `peerKey`
// until `deadline`.
boost::asio::awaitable<SecurePtr> dialSecure(const ContextPtr& attempt, const ContextPtr& directContext,
                                             Clock::time_point deadline, const Candidate& candidate,
                                             const SessionIdentity& identity, const std::string& peerKey);

}  // namespace kv::transport
