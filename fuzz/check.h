#pragma once

// A property check inside a fuzz target: on violation, say which and abort so
// that libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>

#define KV_FUZZ_CHECK(condition)                                                              \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)
