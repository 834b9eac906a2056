#pragma once

// TLS settings of the peer channel and the pinned peer check that replaces
// certificate-authority verification. The check runs inside the handshake on
// both sides, so a peer with the wrong key never gets a completed handshake.

#include <chrono>
#include <optional>
#include <string_view>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "transport/protocol/identity.h"

namespace kv::transport {

inline constexpr std::string_view kApplicationProtocol = "kestrovane-native-v2";

enum class PinnedVerdict {
  Pending,  // the check has not run (yet)
  Passed,
  ProtocolMissing,   // no or another application protocol, or not exactly one certificate
  IdentityMismatch,  // not the pinned Ed25519 key, or outside the validity window
  BadSignature,      // the self-signature does not verify; see signatureError
};

// Per-handshake state shared with the TLS stack's callbacks. It must outlive
// every handshake run with the context built over it.
struct PinnedCheck {
  PublicKey expected{};
  PinnedVerdict verdict = PinnedVerdict::Pending;
  boost::system::error_code signatureError;
  // The server refused the client's application protocol offer before any
  // certificate was seen.
  bool protocolRefused = false;
};

// Judges the peer: `presented` is every certificate the peer sent, leaf
// first; `protocol` the negotiated application protocol.
PinnedVerdict judgePeer(const PinnedCheck& check, std::string_view protocol, STACK_OF(X509) * presented,
                        std::chrono::system_clock::time_point now, boost::system::error_code& signatureError);

// The TLS context of one handshake: TLS 1.3 only, `identity` as the own
// credential, the single application protocol, no authority verification,
// the pinned check bound to `check`, no session cache. The server side
// requires a client certificate.
boost::system::error_code pinnedConfig(const Identity& identity, bool server, PinnedCheck& check,
                                       std::optional<boost::asio::ssl::context>& out);

}  // namespace kv::transport
