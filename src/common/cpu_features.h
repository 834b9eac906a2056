#pragma once

// What the processor and the operating system together allow, read from the
// CPUID and XGETBV instructions directly. The compiler's own feature query
// (__builtin_cpu_supports) needs a runtime symbol that not every toolchain
// provides (Apple's on x86-64 among them); these instructions need nothing.

#include <cstdint>

namespace kv::cpu {

// The words the decision is made from, as the instructions report them.
struct CpuidWords {
  std::uint32_t maxLeaf = 0;   // CPUID leaf 0, EAX
  std::uint32_t leaf1Ecx = 0;  // CPUID leaf 1, ECX: OSXSAVE (27), AVX (28)
  std::uint32_t leaf7Ebx = 0;  // CPUID leaf 7 subleaf 0, EBX: AVX2 (5)
  std::uint64_t xcr0 = 0;      // XGETBV 0, read only when OSXSAVE is set: SSE (1), AVX (2) state
};

// AVX2 may be used: the processor has AVX and AVX2 and the operating system
// saves the SSE and AVX registers across context switches.
bool avx2Usable(const CpuidWords& words);

// The words of this processor (all zero where the instructions do not exist).
CpuidWords readCpuid();

// avx2Usable(readCpuid()), decided once.
bool haveAvx2();

}  // namespace kv::cpu
