#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <openssl/x509_vfy.h>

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

bool appendCertificate(CFMutableArrayRef certificates, const std::string& der) {
  CfOwned<CFDataRef> data(
      CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(der.data()), static_cast<CFIndex>(der.size())));
  if (!data.get()) return false;
  CfOwned<SecCertificateRef> certificate(SecCertificateCreateWithData(kCFAllocatorDefault, data.get()));
  if (!certificate.get()) return false;
  CFArrayAppendValue(certificates, certificate.get());
  return true;
}

// The nearest OpenSSL verify result for the reason the system's trust gives
// (a Security framework result code); anything else counts as untrusted.
int verifyResultFor(CFIndex code) {
  switch (code) {
    case errSecCertificateExpired: return X509_V_ERR_CERT_HAS_EXPIRED;
    case errSecCertificateNotValidYet: return X509_V_ERR_CERT_NOT_YET_VALID;
    case errSecCertificateRevoked: return X509_V_ERR_CERT_REVOKED;
    case errSecHostNameMismatch: return X509_V_ERR_HOSTNAME_MISMATCH;
    default: return X509_V_ERR_CERT_UNTRUSTED;
  }
}

// The chain as the server sent it, leaf first, judged by the system's trust
// for a TLS server. No host name is given to the policy: the connection
// checks it after the verdict, as it does after OpenSSL's chain building.
int systemVerdict(const std::vector<std::string>& chain) {
  CfOwned<CFMutableArrayRef> certificates(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!certificates.get()) return X509_V_ERR_UNSPECIFIED;
  for (const std::string& der : chain) {
    if (!appendCertificate(certificates.get(), der)) return X509_V_ERR_UNSPECIFIED;
  }
  CfOwned<SecPolicyRef> policy(SecPolicyCreateSSL(true, nullptr));
  if (!policy.get()) return X509_V_ERR_UNSPECIFIED;
  CfOwned<SecTrustRef> trust;
  if (SecTrustCreateWithCertificates(certificates.get(), policy.get(), trust.out()) != errSecSuccess || !trust.get()) {
    return X509_V_ERR_UNSPECIFIED;
  }
  CfOwned<CFErrorRef> error;
  if (SecTrustEvaluateWithError(trust.get(), error.out())) return X509_V_OK;
  return error.get() ? verifyResultFor(CFErrorGetCode(error.get())) : X509_V_ERR_CERT_UNTRUSTED;
}

}  // namespace

TrustDecision platformTrustDecision() { return systemVerdict; }

}  // namespace kv::transport
