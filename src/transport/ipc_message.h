#pragma once

// The one record of the channel to the host application, in both directions,
// and the channel's limits. Commands arrive on standard input (ipc_input.h);
// messages leave on standard output (host_output.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kv::transport {

// Output keys follow the declaration order; zero, empty, false and absent
// values are left out. The members keep the capitalised names of the JSON
// record they mirror.
struct Message {
  std::uint64_t ID = 0;
  std::string Kind;
  std::string Data;
  std::int64_t Size = 0;
  std::string State;
  std::string Transport;
  bool ViewLease = false;
  std::string Verification;
  std::string Proxy;  // "host:port" of the proxy under a relayed session
  std::int64_t Candidates = 0;
  std::optional<double> RoundTripMs;
  bool PeerAlive = false;
  std::string Phase;
  std::string PhaseState;
  std::optional<double> PhaseMs;
  std::string Reason;
  std::int64_t ProxyStatus = 0;  // the proxy's answer, on a phase its refusal ended
  // A "link" message carries all of these, zero or false included.
  std::optional<std::int64_t> RateBps;
  std::optional<bool> AppLimited;
  std::optional<double> MinRttMs;
  std::optional<double> SmoothedRttMs;
  std::optional<std::int64_t> PendingBytes;
  std::optional<std::int64_t> SocketBytes;
};

// Compact JSON of `m` followed by a line feed.
std::string serializeMessage(const Message& m);

// Limits of the channel.
inline constexpr std::size_t kConfigLineMax = 8192;
inline constexpr std::size_t kBinaryHeaderMax = 8192;
inline constexpr std::size_t kJsonLineMax = 1572864;
inline constexpr std::size_t kVideoPayloadMax = 131072;
// The data and view-lease limits are the peer protocol's: kDataPayloadMax
// (protocol/secure.h) and kViewLeaseIdMax (protocol/view_lease.h).

}  // namespace kv::transport
