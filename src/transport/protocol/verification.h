#pragma once

// The verification code of a secure peer connection: six decimal digits that
// both sides show, so that the two people can read them to each other and
// notice when they are not talking to each other directly.
//
// Each side pins the peer key that the service gave it. A service that gives
// each side a key of its own can sit in the middle of both routes; the two
// sides then hold different key pairs (host key, key it pinned) and
// (key the viewer pinned, viewer key), and their codes differ.
//
// The code is SHA-256 over, in this order:
//   - the label "Kestrovane verification code v1" and a NUL;
//   - the session identifier, preceded by its length as 4 bytes big-endian;
//   - the host's 32-byte Ed25519 public key, then the viewer's (the keys
//     proven in the handshake: this side's own and the peer's pinned one,
//     which both sides therefore put in the same order);
//   - 32 bytes that the TLS connection exports under the label
//     kVerificationExporterLabel (RFC 8446 section 7.5, no context).
// Its first 8 bytes, read as a big-endian number, are taken modulo 10^6 and
// written with leading zeros. The bias of that reduction (2^64 is not a
// multiple of 10^6) is below 10^-13 per value.
//
// Why the exported secret as well: a code made of public values alone (the
// keys and the session) can be matched by whoever chooses the keys. A
// service in the middle would try about a million keys of its own, offline
// and before the session starts, until the codes of both sides agree. The
// exported secret is different for every TLS connection and is known only
// once that connection's handshake is done, so such a search has to happen
// while both handshakes are under way. The code therefore belongs to one
// connection: a new connection of the same session shows a new code.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv::transport {

inline constexpr std::string_view kVerificationExporterLabel = "EXPORTER-Kestrovane-verification";
inline constexpr std::size_t kVerificationSecretSize = 32;
inline constexpr std::size_t kVerificationDigits = 6;

// The code (kVerificationDigits digits) of the connection whose exported
// secret is `exported`, between the host key `hostKey` and the viewer key
// `viewerKey` (each 32 bytes) in `session`. Empty when a key or the secret
// has the wrong size.
std::string verificationCode(std::string_view session, std::span<const std::uint8_t> hostKey,
                             std::span<const std::uint8_t> viewerKey, std::span<const std::uint8_t> exported);

}  // namespace kv::transport
