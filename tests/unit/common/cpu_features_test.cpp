/*
 * Checks the AVX2 decision as a pure rule over made-up CPUID words, then on the real processor
 * against the compiler's own query.
 */
#include "common/cpu_features.h"

#include <gtest/gtest.h>

namespace kv::cpu {
namespace {

// The first two are bits of CPUID leaf 1's ECX, the third of leaf 7's EBX, so they belong in
// different words.
constexpr std::uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28, kAvx2 = 1u << 5;

TEST(CpuFeatures, Avx2OnlyWhenProcessorAndSystemBothAllowIt) {
  // The last word is the register state the system saves. Bits 1 (SSE) and 2 (AVX) are both
  // needed: 0x3 lacks bit 2 and 0x5 lacks bit 1, while the extra bits of 0xE7 do no harm.
  const CpuidWords all{7, kOsxsave | kAvx, kAvx2, 0x7};
  const struct {
    const char* what;
    CpuidWords words;
    bool usable;
  } cases[] = {
      {"everything present", all, true},
      {"later leaves too", {0x16, kOsxsave | kAvx | 1u, kAvx2 | 1u << 3, 0xE7}, true},
      {"no processor information", {}, false},
      {"leaf 7 beyond the processor's last", {6, kOsxsave | kAvx, kAvx2, 0x7}, false},
      {"AVX2 without AVX", {7, kOsxsave, kAvx2, 0x7}, false},
      {"no AVX2", {7, kOsxsave | kAvx, 0, 0x7}, false},
      // The processor has it, but the system does not save the wide
      // registers: using them would corrupt other threads' state.
      {"system has not enabled XSAVE", {7, kAvx, kAvx2, 0x7}, false},
      {"system saves no AVX state", {7, kOsxsave | kAvx, kAvx2, 0x3}, false},
      {"system saves no SSE state", {7, kOsxsave | kAvx, kAvx2, 0x5}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(avx2Usable(c.words), c.usable) << c.what;
}

TEST(CpuFeatures, ThisProcessorAgreesWithTheCompilersQuery) {
#if defined(__x86_64__) && defined(__linux__)
  const CpuidWords words = readCpuid();
  EXPECT_GE(words.maxLeaf, 1u);
  EXPECT_EQ(haveAvx2(), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(haveAvx2(), avx2Usable(words));
#else
  GTEST_SKIP() << "the compiler's query is a reference only on x86-64 Linux";
#endif
}

}  // namespace
}  // namespace kv::cpu
