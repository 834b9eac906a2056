/*
 * Decides whether AVX2 code may run. readCpuid gathers the raw words, avx2Usable judges them
 * without touching the processor, and haveAvx2 joins the two and keeps the answer.
 */
#include "common/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kv::cpu {

bool avx2Usable(const CpuidWords& words) {
  constexpr std::uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28, kAvx2 = 1u << 5;
  constexpr std::uint64_t kSseAndAvxState = 0x6;
  if ((words.leaf1Ecx & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) return false;
  // Both state bits must be set: 0x7 passes, while 0x3 masks to 0x2 and fails.
  if ((words.xcr0 & kSseAndAvxState) != kSseAndAvxState) return false;
  return words.maxLeaf >= 7 && (words.leaf7Ebx & kAvx2) != 0;
}

CpuidWords readCpuid() {
  CpuidWords words;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  words.maxLeaf = __get_cpuid_max(0, nullptr);
  if (words.maxLeaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) words.leaf1Ecx = c;
  // A leaf that cannot be read leaves its word zero, which avx2Usable takes as the feature being
  // absent.
  if (words.maxLeaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) words.leaf7Ebx = b;
  // XGETBV faults unless the operating system has enabled it (OSXSAVE).
  if (words.leaf1Ecx & (1u << 27)) {
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    words.xcr0 = static_cast<std::uint64_t>(high) << 32 | low;
  }
#endif
  return words;
}

bool haveAvx2() {
  static const bool have = avx2Usable(readCpuid());
  return have;
}

}  // namespace kv::cpu
