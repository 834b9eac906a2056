#include <gtest/gtest.h>

#include "common/base64.h"

namespace kv::base64 {
namespace {

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    for (Alphabet a : {Alphabet::Standard, Alphabet::UrlSafe}) {
      for (Padding p : {Padding::Required, Padding::None}) {
        std::string text = encode(bytes, a, p);
        EXPECT_EQ(text.size(), encodedLength(bytes.size(), p));
        auto back = decode(text, {a, p});
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, bytes);
        // Straight into caller memory: exactly the announced length is written.
        ASSERT_EQ(decodedLength(text, p), bytes.size()) << text;
        std::string placed(bytes.size() + 1, '#');
        ASSERT_TRUE(decodeTo(text, placed.data(), a, p)) << text;
        EXPECT_EQ(placed, bytes + "#");
      }
    }
    bytes.push_back(static_cast<char>(n * 37 + 251));
  }
}

TEST(Base64, KnownVectors) {
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("\xfb\xff", Alphabet::Standard), "+/8=");
  EXPECT_EQ(encode("\xfb\xff", Alphabet::UrlSafe, Padding::None), "-_8");
  EXPECT_EQ(encodedLength(4096), 5464u);
  EXPECT_EQ(encodedLength(131072), 174764u);
}

TEST(Base64, StrictDecoding) {
  struct Case { std::string text; Options opts; bool ok; };
  const Options std{}, url{Alphabet::UrlSafe, Padding::None}, stdLines{Alphabet::Standard, Padding::Required, true};
  const Case cases[] = {
      {"", std, true},
      {"Zg==", std, true},
      {"Zg", std, false},          // padding required
      {"Zg=", std, false},
      {"Zg===", std, false},
      {"Z===", std, false},
      {"Zh==", std, false},        // non-zero unused bits
      {"Zm9v\n", std, false},      // line break not skipped by default
      {"Zm9v\r\nZg==", stdLines, true},
      {"Z\ng=\r=", stdLines, true},
      {"Zm=v", std, false},        // padding in the middle
      {"Zg==Zg==", std, false},
      {"-_8=", std, false},        // URL-safe characters in the standard alphabet
      {"+/8=", std, true},
      {"-_8", url, true},
      {"-_8=", url, false},        // no padding in the unpadded form
      {"+/8", url, false},
      {"Z", url, false},           // a lone final character
      {"Zm9v YQ==", std, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text, c.opts).has_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace kv::base64
