// CommonCrypto's random generator, as far as the libraries built here use it.
#pragma once
#include <CommonCrypto/CommonCryptoError.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef CCCryptorStatus CCRNGStatus;
CCRNGStatus CCRandomGenerateBytes(void* bytes, size_t count);

#ifdef __cplusplus
}
#endif
