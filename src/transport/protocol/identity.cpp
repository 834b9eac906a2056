/*
 * Builds short-lived X.509 certificates for Ed25519 keys derived from a seed. identityCertificate
 * makes the key, then has makeCertificate fill in and sign a certificate with that same key. Each
 * step returns an error code taken from OpenSSL's error queue, and the first failure ends the
 * build. The finished certificate or identity is moved to the caller only after the last step, so
 * a failure leaves the output untouched.
 */
#include "transport/protocol/identity.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>

namespace kv::transport {
namespace {

using boost::system::error_code;

constexpr char kCommonName[] = "Kestrovane session peer";
// Lets a peer whose clock runs up to a minute behind accept a certificate made just now.
constexpr std::chrono::seconds kBackdate{60};
constexpr std::chrono::hours kLifetime{24};
constexpr int kSerialBytes = 15;  // 120 bits

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};

error_code randomSerial(X509* cert) {
  unsigned char bytes[kSerialBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return takeOpensslError();
  // The bytes are read as an unsigned big-endian number, so the serial is never negative.
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) return takeOpensslError();
  return {};
}

// Issuer and subject get the same name, even when makeCertificate is given a separate signer key.
error_code setName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (!X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) ||
      !X509_set_issuer_name(cert, name)) {
    return takeOpensslError();
  }
  return {};
}

error_code setValidity(X509* cert, std::chrono::system_clock::time_point now) {
  const time_t from = std::chrono::system_clock::to_time_t(now - kBackdate);
  const time_t until = std::chrono::system_clock::to_time_t(now + kLifetime);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), from) || !ASN1_TIME_set(X509_getm_notAfter(cert), until)) {
    return takeOpensslError();
  }
  return {};
}

error_code addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands in as both issuer and subject while the extension value is parsed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` still frees its own object.
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) return takeOpensslError();
  return {};
}

}  // namespace

error_code takeOpensslError() {
  // Takes the oldest queued error and drops the rest, so leftovers are not blamed on a later call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // A zero code would read as success to the callers. This happens when a check fails without
  // OpenSSL queuing anything, such as the key type test in ed25519PublicKey.
  if (code == 0) return error_code(boost::asio::ssl::error::unspecified_system_error);
  return error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
}

error_code ed25519FromSeed(std::span<const std::uint8_t> seed, KeyHandle& out) {
  // OpenSSL returns null for a seed that is not 32 bytes long, which the next line reports.
  out.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!out) return takeOpensslError();
  return {};
}

error_code ed25519PublicKey(EVP_PKEY* key, PublicKey& out) {
  std::size_t size = out.size();
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 || EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1 ||
      size != out.size()) {
    return takeOpensslError();
  }
  return {};
}

error_code makeCertificate(EVP_PKEY* key, EVP_PKEY* signer, std::chrono::system_clock::time_point now,
                           CertHandle& out) {
  CertHandle cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) return takeOpensslError();
  if (auto ec = randomSerial(cert.get())) return ec;
  if (auto ec = setName(cert.get())) return ec;
  if (auto ec = setValidity(cert.get(), now)) return ec;
  if (!X509_set_pubkey(cert.get(), key)) return takeOpensslError();
  if (auto ec = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature")) return ec;
  if (auto ec = addExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth")) return ec;
  // Ed25519 signs the Message itself; other key types (only used to play a
  // foreign peer) need a digest.
  const EVP_MD* digest = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers the fields set above. The call returns the
  // signature's size, hence the test for zero or less.
  if (X509_sign(cert.get(), signer, digest) <= 0) return takeOpensslError();
  out = std::move(cert);
  return {};
}

// The serial is random and the validity follows `now`, so repeated calls with one seed give
// different certificates for the same public key.
error_code identityCertificate(std::span<const std::uint8_t> seed, Identity& out,
                               std::chrono::system_clock::time_point now) {
  Identity made;
  if (auto ec = ed25519FromSeed(seed, made.key)) return ec;
  if (auto ec = makeCertificate(made.key.get(), made.key.get(), now, made.cert)) return ec;
  out = std::move(made);
  return {};
}

}  // namespace kv::transport
