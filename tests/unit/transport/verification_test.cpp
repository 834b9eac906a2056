// The verification code as a function of what goes into it.

#include "transport/protocol/verification.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kv::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kSession = "ses_" + std::string(48, 'k');
const Bytes kHostKey(32, 0x11);
const Bytes kViewerKey(32, 0x22);
const Bytes kOtherKey(32, 0x33);
const Bytes kExported(32, 0x44);

Bytes flipped(Bytes bytes, std::size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

TEST(VerificationCode, IsSixDigitsAndDependsOnEveryInput) {
  const std::string code = verificationCode(kSession, kHostKey, kViewerKey, kExported);
  ASSERT_EQ(code.size(), kVerificationDigits);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  EXPECT_EQ(verificationCode(kSession, kHostKey, kViewerKey, kExported), code);

  struct Case {
    const char* name;
    std::string session;
    Bytes host, viewer, exported;
  };
  const std::vector<Case> changed = {
      {"another session", "ses_" + std::string(48, 'q'), kHostKey, kViewerKey, kExported},
      {"another host key", kSession, kOtherKey, kViewerKey, kExported},
      {"another viewer key", kSession, kHostKey, kOtherKey, kExported},
      {"one bit of the host key", kSession, flipped(kHostKey, 31), kViewerKey, kExported},
      {"one bit of the viewer key", kSession, kHostKey, flipped(kViewerKey, 0), kExported},
      {"the keys swapped", kSession, kViewerKey, kHostKey, kExported},
      {"another connection", kSession, kHostKey, kViewerKey, flipped(kExported, 7)},
  };
  for (const Case& c : changed) {
    EXPECT_NE(verificationCode(c.session, c.host, c.viewer, c.exported), code) << c.name;
  }
}

TEST(VerificationCode, WrongSizesGiveNoCode) {
  EXPECT_EQ(verificationCode(kSession, Bytes(31, 1), kViewerKey, kExported), "");
  EXPECT_EQ(verificationCode(kSession, kHostKey, Bytes(33, 1), kExported), "");
  EXPECT_EQ(verificationCode(kSession, kHostKey, kViewerKey, Bytes(16, 1)), "");
}

TEST(VerificationCode, ValuesSpreadOverTheDigits) {
  // Leading zeros are kept, and a few thousand secrets give nearly as many
  // codes (a reduction that lost digits would collide far more often).
  std::set<std::string> codes;
  bool leadingZero = false;
  for (int i = 0; i < 4000; ++i) {
    Bytes exported = kExported;
    exported[0] = static_cast<std::uint8_t>(i);
    exported[1] = static_cast<std::uint8_t>(i >> 8);
    std::string code = verificationCode(kSession, kHostKey, kViewerKey, exported);
    ASSERT_EQ(code.size(), kVerificationDigits);
    leadingZero = leadingZero || code[0] == '0';
    codes.insert(code);
  }
  EXPECT_TRUE(leadingZero);
  EXPECT_GT(codes.size(), 3950u);
}

}  // namespace
}  // namespace kv::transport
