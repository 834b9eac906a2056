// CommonCrypto's status codes, as far as the libraries built here use them.
#pragma once
#include <stdint.h>

typedef int32_t CCStatus;
typedef int32_t CCCryptorStatus;
enum { kCCSuccess = 0 };
