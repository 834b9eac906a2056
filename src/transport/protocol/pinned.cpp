/*
 * Decides during the TLS 1.3 handshake whether the peer is the expected one, by comparing its
 * certificate's key with a pinned one instead of building a trust chain. pinnedConfig registers
 * the callbacks with a raw pointer to the caller's PinnedCheck; OpenSSL then calls verifyPeer,
 * which passes the peer's certificates to judgePeer and stores the verdict there. On the server,
 * selectProtocol runs earlier and can end the handshake before a verdict exists.
 */
#include "transport/protocol/pinned.h"

#include <cstring>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace kv::transport {
namespace {

using boost::system::error_code;

// ALPN wire form: one length-prefixed entry.
const std::string kProtocolList =
    std::string(1, static_cast<char>(kApplicationProtocol.size())) + std::string(kApplicationProtocol);

// Certificate times are UTC, hence timegm; mktime would shift them by the machine's local time
// zone.
bool asSeconds(const ASN1_TIME* time, std::time_t& out) {
  struct tm parts {};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return false;
  out = timegm(&parts);
  return true;
}

// Both ends count as valid, and a date that cannot be read counts as outside the window.
bool withinValidity(X509* cert, std::chrono::system_clock::time_point now) {
  std::time_t from = 0;
  std::time_t until = 0;
  if (!asSeconds(X509_get0_notBefore(cert), from) || !asSeconds(X509_get0_notAfter(cert), until)) return false;
  const std::time_t at = std::chrono::system_clock::to_time_t(now);
  return from <= at && at <= until;
}

bool isPinnedKey(X509* cert, const PublicKey& expected) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  PublicKey actual{};
  std::size_t size = actual.size();
  // The type test matters because an X25519 key also has 32 raw bytes.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(key, actual.data(), &size) != 1 || size != actual.size()) {
    // Without this, an entry left in the thread's queue could later be reported as the cause of
    // another failure.
    ERR_clear_error();
    return false;
  }
  return CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
}

int verifyPeer(X509_STORE_CTX* store, void* arg) {
  auto& check = *static_cast<PinnedCheck*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const unsigned char* protocol = nullptr;
  unsigned int protocolSize = 0;
  if (ssl != nullptr) SSL_get0_alpn_selected(ssl, &protocol, &protocolSize);
  check.verdict =
      judgePeer(check, std::string_view(reinterpret_cast<const char*>(protocol), protocolSize),
                X509_STORE_CTX_get0_untrusted(store), std::chrono::system_clock::now(), check.signatureError);
  if (check.verdict != PinnedVerdict::Passed) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// Walks the length-prefixed offer. With "h2" first and the 20-character name second (24 bytes),
// the first entry fails to match, at becomes 3, and 3 + 1 + 20 = 24 just fits.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outSize, const unsigned char* offered,
                   unsigned int offeredSize, void* arg) {
  for (unsigned int at = 0; at < offeredSize;) {
    const unsigned int size = offered[at];
    if (at + 1 + size > offeredSize) break;
    if (std::string_view(reinterpret_cast<const char*>(offered + at + 1), size) == kApplicationProtocol) {
      *out = offered + at + 1;
      *outSize = static_cast<unsigned char>(size);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + size;
  }
  // No certificate has been judged yet, so the verdict is still Pending and this flag carries the
  // reason to handshakeFailure.
  static_cast<PinnedCheck*>(arg)->protocolRefused = true;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

PinnedVerdict judgePeer(const PinnedCheck& check, std::string_view protocol, STACK_OF(X509) * presented,
                        std::chrono::system_clock::time_point now, error_code& signatureError) {
  if (protocol != kApplicationProtocol || presented == nullptr || sk_X509_num(presented) != 1) {
    return PinnedVerdict::ProtocolMissing;
  }
  X509* cert = sk_X509_value(presented, 0);
  if (!isPinnedKey(cert, check.expected) || !withinValidity(cert, now)) return PinnedVerdict::IdentityMismatch;
  // The certificate's own key checks the signature, which is meaningful only because that key has
  // just matched the pinned one.
  if (X509_verify(cert, X509_get0_pubkey(cert)) != 1) {
    signatureError = takeOpensslError();
    return PinnedVerdict::BadSignature;
  }
  return PinnedVerdict::Passed;
}

error_code pinnedConfig(const Identity& identity, bool server, PinnedCheck& check,
                        std::optional<boost::asio::ssl::context>& out) {
  boost::asio::ssl::context made(server ? boost::asio::ssl::context::tls_server
                                        : boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = made.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, identity.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, identity.key.get()) != 1) {
    return takeOpensslError();
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, &check);
  if (server) {
    // Without the second flag a client could send no certificate and finish the handshake with
    // verifyPeer never called.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, &check);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Unlike the calls above, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(kProtocolList.data()),
                                static_cast<unsigned int>(kProtocolList.size())) != 0) {
      return takeOpensslError();
    }
  }
  out.emplace(std::move(made));
  return {};
}

}  // namespace kv::transport
