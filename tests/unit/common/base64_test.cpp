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

// Long texts take the wide paths of the standard alphabet on processors that
// have them; the URL-safe alphabet is always encoded a group at a time, so the
// two must differ only in the two characters where the alphabets differ.
TEST(Base64, LongTextsAgreeWithTheGroupAtATimeForm) {
  std::string bytes;
  for (int n = 0; n < 3000; ++n) bytes.push_back(static_cast<char>((n * 7919 + n / 256) & 0xFF));
  for (std::size_t size : {0u, 27u, 28u, 33u, 52u, 100u, 1000u, 2999u, 3000u}) {
    const std::string piece = bytes.substr(0, size);
    std::string standard = encode(piece);
    std::string url = encode(piece, Alphabet::UrlSafe);
    for (char& c : url) c = c == '-' ? '+' : c == '_' ? '/' : c;
    ASSERT_EQ(standard, url) << size;
    auto back = decode(standard);
    ASSERT_TRUE(back.has_value()) << size;
    EXPECT_EQ(*back, piece) << size;
  }
  // One character outside the alphabet anywhere in a long text fails it.
  const std::string text = encode(bytes.substr(0, 300));
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (char bad : {'*', '=', '\x80', '\0', '-'}) {
      std::string broken = text;
      broken[at] = bad;
      if (bad == '=' && at + 2 >= text.size()) continue;  // padding may end the text
      EXPECT_FALSE(decode(broken).has_value()) << at << " " << int(bad);
    }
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
  struct Case {
    std::string text;
    Options opts;
    bool ok;
  };
  const Options std{}, url{Alphabet::UrlSafe, Padding::None}, stdLines{Alphabet::Standard, Padding::Required, true};
  const Case cases[] = {
      {"", std, true},
      {"Zg==", std, true},
      {"Zg", std, false},  // padding required
      {"Zg=", std, false},
      {"Zg===", std, false},
      {"Z===", std, false},
      {"Zh==", std, false},    // non-zero unused bits
      {"Zm9v\n", std, false},  // line break not skipped by default
      {"Zm9v\r\nZg==", stdLines, true},
      {"Z\ng=\r=", stdLines, true},
      {"Zm=v", std, false},  // padding in the middle
      {"Zg==Zg==", std, false},
      {"-_8=", std, false},  // URL-safe characters in the standard alphabet
      {"+/8=", std, true},
      {"-_8", url, true},
      {"-_8=", url, false},  // no padding in the unpadded form
      {"+/8", url, false},
      {"Z", url, false},  // a lone final character
      {"Zm9v YQ==", std, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text, c.opts).has_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace kv::base64
