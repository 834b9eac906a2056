/*
 * Feeds session, keys and exported secret through one SHA-256 pass and shortens the digest to
 * decimal digits; a wrong size or a failed OpenSSL call yields an empty string, never a partial
 * code.
 */
#include "transport/protocol/verification.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "transport/protocol/identity.h"

namespace kv::transport {

namespace {

constexpr std::string_view kLabel = "Kestrovane verification code v1";
constexpr std::uint64_t kCodeValues = 1000000;  // 10^kVerificationDigits

}  // namespace

std::string verificationCode(std::string_view session, std::span<const std::uint8_t> hostKey,
                             std::span<const std::uint8_t> viewerKey, std::span<const std::uint8_t> exported) {
  // With these sizes fixed, only the session varies in length, so it alone needs a length prefix
  // to keep the hashed fields unambiguous.
  if (hostKey.size() != kPublicKeySize || viewerKey.size() != kPublicKeySize ||
      exported.size() != kVerificationSecretSize) {
    return {};
  }
  const auto length = static_cast<std::uint32_t>(session.size());
  // Shifts give the same bytes on any host byte order: 52 becomes 00 00 00 34 in hex.
  const std::uint8_t lengthBytes[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                       static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  const std::uint8_t nul = 0;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestSize = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The chain stops at the first failing step, and the unique_ptr frees the context on every path.
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(sha.get(), kLabel.data(), kLabel.size()) != 1 || EVP_DigestUpdate(sha.get(), &nul, 1) != 1 ||
      EVP_DigestUpdate(sha.get(), lengthBytes, sizeof lengthBytes) != 1 ||
      EVP_DigestUpdate(sha.get(), session.data(), session.size()) != 1 ||
      EVP_DigestUpdate(sha.get(), hostKey.data(), hostKey.size()) != 1 ||
      EVP_DigestUpdate(sha.get(), viewerKey.data(), viewerKey.size()) != 1 ||
      EVP_DigestUpdate(sha.get(), exported.data(), exported.size()) != 1 ||
      EVP_DigestFinal_ex(sha.get(), digest.data(), &digestSize) != 1 || digestSize < 8) {
    return {};
  }

  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | digest[i];
  std::string code = std::to_string(value % kCodeValues);
  // The remainder has at most six digits, so the subtraction cannot wrap: 5000042 leaves 42, shown
  // as 000042.
  return std::string(kVerificationDigits - code.size(), '0') + code;
}

}  // namespace kv::transport
