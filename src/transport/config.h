#pragma once

// The transport's configuration: the first line of standard input, checked,
// plus the fields the supervisor keeps between connection attempts.
//
// A copy of the record is handed to other parts by value; copies share only
// `relayPeer` and `viewLease`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transport/async/error.h"

namespace kv::transport {

class BufferedReader;
class SessionViewLease;  // the session layer's view-lease holder

// The peer identity remembered for resuming over the relay.
struct RelayIdentity {
  std::string peer;                               // the peer's 32-byte Ed25519 key; empty until known
  std::chrono::steady_clock::time_point until{};  // zero when unset
};

struct Config {
  // Internal fields, never taken from the configuration line.
  std::shared_ptr<RelayIdentity> relayPeer;
  std::shared_ptr<SessionViewLease> viewLease;  // set by the session layer
  std::int64_t recoveryAttempt = 0;
  bool lastDirect = false;

  std::string Server;
  std::string Token;  // secret: never written anywhere
  std::string Session;
  std::string Seed;  // secret: never written anywhere
  bool Host = false;
  bool ForceRelay = false;
  bool PreferRelay = false;
  bool Diagnostics = false;
  bool Recovery = false;
  bool BinaryIPC = false;
};

// Checks the origin and the credential forms. Messages: "invalid origin",
// "HTTPS required", "invalid credential".
Error valid(const Config& cfg);

// Strict decoding of the configuration line into the public fields; the
// internal ones are left alone. Fails on malformed JSON, a non-object, a
// value of the wrong type or trailing non-space characters.
Error decodeConfig(std::string_view line, Config* cfg);

inline constexpr std::size_t kSeedSize = 32;

// Start-up: reads the configuration line from `reader`, decodes and checks
// it, prepares the internal fields and decodes the seed. Errors:
// "configuration required", "invalid configuration", "invalid identity".
Error startup(BufferedReader& reader, Config* cfg, std::string* seed);

}  // namespace kv::transport
