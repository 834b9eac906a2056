/*
 * Checks how messages are lowercased, how a Status built from an errno carries its text and
 * number, and how UTF-8 is decoded step by step. The system messages are compared as literal
 * strings, so the tests rely on the C library's English wording for ENOENT and EACCES.
 */
#include "common/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/utf8.h"

namespace kv {
namespace {

TEST(MessageCase, LowersTheFirstLetterButNotAnAcronym) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"No such file or directory", "no such file or directory"},
      {"Killed", "killed"},
      {"CPU time limit exceeded", "CPU time limit exceeded"},
      {"already lower", "already lower"},
      {"X", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(messageCase(c.text), c.expected) << c.text;
}

TEST(Status, SystemErrorKeepsTheErrnoAndNamesTheContext) {
  const Status missing = Status::systemError("open /x", ENOENT);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "open /x: no such file or directory");
  EXPECT_EQ(missing.errnum(), ENOENT);
  EXPECT_TRUE(missing.notFound());

  const Status denied = Status::systemError("socket", EACCES);
  EXPECT_EQ(denied.message(), "socket: permission denied");
  EXPECT_FALSE(denied.notFound());

  // A Status made from text alone has errnum 0, so it isn't notFound even when its words say so.
  const Status plain = Status::Error("no such thing");
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(plain.errnum(), 0);
  EXPECT_FALSE(plain.notFound());
  EXPECT_TRUE(Status::Ok().ok());
  EXPECT_FALSE(Status::Ok().notFound());
}

TEST(Utf8Next, StepsOverCodePointsAndReadsEachBadByteAsReplacement) {
  // The 11 bytes give 7 results: pos visits 0, 1, 3, 7, 8, 9 and 10 and ends at 11, since FF, E2
  // and 82 each take one step.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xFF\xE2\x82z";  // a é 😀, a bad byte, a cut-off sequence
  const char32_t expected[] = {U'a', 0xE9, 0x1F600, 0xFFFD, 0xFFFD, 0xFFFD, U'z'};
  std::size_t pos = 0;
  for (const char32_t cp : expected) {
    ASSERT_LT(pos, text.size());
    EXPECT_EQ(utf8::next(text, &pos), cp) << pos;
  }
  EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace kv
