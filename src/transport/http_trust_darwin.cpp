#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <openssl/x509.h>

#include "transport/http_trust.h"

namespace kv::transport {
namespace {

// Releases a Core Foundation object at the end of its scope.
template <class Ref>
class CfOwned {
 public:
  explicit CfOwned(Ref ref = nullptr) : ref_(ref) {}
  ~CfOwned() {
    if (ref_) CFRelease(ref_);
  }
  CfOwned(const CfOwned&) = delete;
  CfOwned& operator=(const CfOwned&) = delete;
  Ref get() const { return ref_; }
  Ref* out() { return &ref_; }

 private:
  Ref ref_;
};

bool appendCertificate(CFMutableArrayRef certificates, X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return false;
  CfOwned<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, der, length));
  OPENSSL_free(der);
  if (!data.get()) return false;
  CfOwned<SecCertificateRef> secCertificate(SecCertificateCreateWithData(kCFAllocatorDefault, data.get()));
  if (!secCertificate.get()) return false;
  CFArrayAppendValue(certificates, secCertificate.get());
  return true;
}

// The server's chain as it was sent, leaf first, judged by the system's trust
// for a TLS server. No host name is given to the policy: the connection's own
// verify callback checks it below, as it does with OpenSSL's chain building.
bool systemTrusts(X509_STORE_CTX* store, X509* leaf) {
  CfOwned<CFMutableArrayRef> certificates(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!certificates.get() || !appendCertificate(certificates.get(), leaf)) return false;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    X509* certificate = sk_X509_value(sent, i);
    if (X509_cmp(certificate, leaf) == 0) continue;
    if (!appendCertificate(certificates.get(), certificate)) return false;
  }
  CfOwned<SecPolicyRef> policy(SecPolicyCreateSSL(true, nullptr));
  if (!policy.get()) return false;
  CfOwned<SecTrustRef> trust;
  if (SecTrustCreateWithCertificates(certificates.get(), policy.get(), trust.out()) != errSecSuccess) return false;
  return trust.get() && SecTrustEvaluateWithError(trust.get(), nullptr);
}

// Replaces OpenSSL's chain building for the whole handshake (called once).
int verifyWithSystemTrust(X509_STORE_CTX* store, void*) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf || !systemTrusts(store, leaf)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  // The host-name check is the connection's verify callback; OpenSSL would
  // call it for the leaf while building the chain, so call it the same way.
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_verify_cb checkLeaf = ssl ? SSL_get_verify_callback(ssl) : nullptr;
  if (!checkLeaf) return 1;
  X509_STORE_CTX_set_current_cert(store, leaf);
  X509_STORE_CTX_set_error_depth(store, 0);
  X509_STORE_CTX_set_error(store, X509_V_OK);
  if (checkLeaf(1, store) != 1) {
    if (X509_STORE_CTX_get_error(store) == X509_V_OK) X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return 1;
}

}  // namespace

void trustSystemCertificates(SSL_CTX* context) {
  SSL_CTX_set_cert_verify_callback(context, verifyWithSystemTrust, nullptr);
}

}  // namespace kv::transport
