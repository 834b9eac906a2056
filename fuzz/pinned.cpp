// The pinned peer check on an arbitrary DER certificate. Layout: one flag
// byte (bit 0: pin the certificate's own key instead of the given one; bit
// 1: another application protocol; bit 2: present the certificate twice),
// the check's time as 8 big-endian bytes of seconds since the epoch, the
// 32-byte pinned key, then the DER. Properties: a pass means the one
// certificate carries exactly the pinned Ed25519 key and a self-signature
// that verifies; a signature error is reported exactly with badSignature.

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/check.h"
#include "transport/protocol/identity.h"
#include "transport/protocol/pinned.h"

using namespace kv::transport;

namespace {

constexpr std::size_t kPrefix = 1 + 8 + kPublicKeySize;

bool rawKey(X509* cert, PublicKey* out) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  std::size_t length = out->size();
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 &&
         EVP_PKEY_get_raw_public_key(key, out->data(), &length) == 1 && length == out->size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kPrefix) return 0;
  const std::uint8_t flags = data[0];
  std::uint64_t seconds = 0;
  for (int i = 1; i <= 8; ++i) seconds = seconds << 8 | data[i];
  seconds %= std::uint64_t{1} << 33;  // about 270 years: fits system_clock in nanoseconds
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  PinnedCheck check;
  std::memcpy(check.expected.data(), data + 9, kPublicKeySize);

  const unsigned char* der = data + kPrefix;
  CertHandle cert(d2i_X509(nullptr, &der, static_cast<long>(size - kPrefix)));
  STACK_OF(X509)* presented = sk_X509_new_null();
  if (!presented) std::abort();
  if (cert) {
    PublicKey own{};
    if ((flags & 1) && rawKey(cert.get(), &own)) check.expected = own;
    sk_X509_push(presented, cert.get());
    if (flags & 4) sk_X509_push(presented, cert.get());
  }
  const std::string_view protocol = (flags & 2) ? std::string_view("kestrovane-native-v1") : kApplicationProtocol;

  boost::system::error_code signatureError;
  const PinnedVerdict verdict = judgePeer(check, protocol, presented, now, signatureError);
  KV_FUZZ_CHECK(verdict != PinnedVerdict::Pending);
  KV_FUZZ_CHECK(static_cast<bool>(signatureError) == (verdict == PinnedVerdict::BadSignature));
  if (verdict == PinnedVerdict::Passed) {
    PublicKey own{};
    KV_FUZZ_CHECK(protocol == kApplicationProtocol && sk_X509_num(presented) == 1);
    KV_FUZZ_CHECK(rawKey(cert.get(), &own) && CRYPTO_memcmp(own.data(), check.expected.data(), own.size()) == 0);
    KV_FUZZ_CHECK(X509_verify(cert.get(), X509_get0_pubkey(cert.get())) == 1);
  }
  sk_X509_free(presented);
  ERR_clear_error();
  return 0;
}
