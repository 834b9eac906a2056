#pragma once

// The raw Ed25519 public key of a test identity's seed, for the tests and
// benchmarks that pin a peer.

#include <cstdint>
#include <string>

#include "transport/protocol/identity.h"

namespace kv::transport::testing {

// The 32 key bytes; empty when the seed yields no key (the pinned check
// then refuses the peer, which fails the test that used it).
inline std::string publicKeyOf(const std::string& seed) {
  KeyHandle key;
  PublicKey raw{};
  if (ed25519FromSeed({reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()}, key) ||
      ed25519PublicKey(key.get(), raw)) {
    return {};
  }
  return std::string(raw.begin(), raw.end());
}

}  // namespace kv::transport::testing
