// Security, as far as the programs use it.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __SecCertificate* SecCertificateRef;
typedef struct __SecPolicy* SecPolicyRef;
typedef struct __SecTrust* SecTrustRef;

enum {
  errSecSuccess = 0,
  errSecHostNameMismatch = -67602,
  errSecCertificateExpired = -67818,
  errSecCertificateNotValidYet = -67819,
  errSecCertificateRevoked = -67820,
};

SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust);
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);

#ifdef __cplusplus
}
#endif
