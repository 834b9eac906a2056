#pragma once

// Phase diagnostics: every connection attempt passes through named phases,
// and when the configuration asks for diagnostics the host application gets
// a "trace" message when each phase starts and another when it ends, with
// its duration and, for a failed phase, a short reason code. The messages
// are HostOutput's (host_output.h: `phase`); what they say is decided here.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/async/clock.h"
#include "transport/async/error.h"

namespace kv::transport {

// The phases of a connection attempt. A consumer pairs start and end events
// by name, so no phase name is active twice at the same time.
namespace phase {
inline constexpr std::string_view kBindKey = "bind-key";
inline constexpr std::string_view kMetadata = "metadata";
inline constexpr std::string_view kPeerKey = "peer-key";
inline constexpr std::string_view kDirectPolicy = "direct-policy";
inline constexpr std::string_view kDirectConnect = "direct-connect";
inline constexpr std::string_view kRelayResume = "relay-resume";
inline constexpr std::string_view kRelayDial = "relay-dial";
inline constexpr std::string_view kRelayHandshake = "relay-handshake";
inline constexpr std::string_view kExchange = "exchange";
inline constexpr std::string_view kNetworkWait = "network-wait";
inline constexpr std::string_view kRetryWait = "retry-wait";
}  // namespace phase

// The failure of one packet transfer in the exchange. It wraps its cause, so
// searches of the chain see the cause too; the operation lets the reason code
// tell a failed read from a failed write.
struct ExchangeIoError final : ErrorDetail {
  ExchangeIoError(std::string op, Error why) : operation(std::move(op)), cause(std::move(why)) {}
  std::string message() const override { return "native " + operation + " failed"; }
  std::vector<Error> causes() const override { return {cause}; }
  std::string operation;  // "read" (from the peer) or "write" (to the peer)
  Error cause;
};

// The reason code of a failed phase ("" for no error): the first matching
// rule of cancellation, the proxy's own failures ("proxy-unreachable",
// "proxy-timeout", "proxy-refused", "proxy-auth-required", "proxy-failed"),
// time-out, relay proof, WebSocket close status, relay
// read failure, end of the connection, terminal service status, and finally
// "failed". Cancellation, time-out and "failed" carry a "read-" or "write-"
// prefix when the chain holds an ExchangeIoError.
std::string phaseFailure(const Error& err);

// The status a proxy answered with, when its refusal is in the chain; 0
// otherwise.
int proxyAnswer(const Error& err);

// The end event's duration: monotonic time truncated to whole microseconds,
// in milliseconds (at most three decimals).
double phaseMilliseconds(Clock::duration elapsed);

}  // namespace kv::transport
