#pragma once

// The self-signed Ed25519 certificate each side presents in the peer TLS
// handshake. Peers trust each other by pinned public key, not by any
// authority, so the certificate only has to carry the key, a validity window
// and a self-signature that the other side can check.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <boost/system/error_code.hpp>

namespace kv::transport {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyHandle = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using CertHandle = std::unique_ptr<X509, X509Free>;

// A TLS credential: one certificate and the private key matching it.
struct Identity {
  KeyHandle key;
  CertHandle cert;
};

// The Ed25519 key pair whose private half is `seed` (RFC 8032). `seed` must
// hold kEd25519SeedSize bytes.
boost::system::error_code ed25519FromSeed(std::span<const std::uint8_t> seed, KeyHandle& out);

// The raw 32-byte public key of an Ed25519 key.
boost::system::error_code ed25519PublicKey(EVP_PKEY* key, PublicKey& out);

// Makes a fresh certificate for the key derived from `seed`: random 120-bit
// serial, common name "Kestrovane session peer" as subject and issuer, valid
// from `now` - 60 s to `now` + 24 h, digital signature only, client then
// server authentication, self-signed. `now` is a parameter so that tests can
// play a peer whose clock is off. Failures carry OpenSSL's error.
boost::system::error_code identityCertificate(
    std::span<const std::uint8_t> seed, Identity& out,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Builds and self-signs a certificate of the shape above for any key; the
// Ed25519 form is identityCertificate. `signer` signs it (normally `key`
// itself); a different signer yields a certificate whose self-signature does
// not verify.
boost::system::error_code makeCertificate(EVP_PKEY* key, EVP_PKEY* signer, std::chrono::system_clock::time_point now,
                                          CertHandle& out);

// The last OpenSSL error of this thread as an error code (clearing the
// queue), or a generic TLS failure when the queue is empty.
boost::system::error_code takeOpensslError();

}  // namespace kv::transport
