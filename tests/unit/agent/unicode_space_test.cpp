/*
 * Feeds each UTF-8 input to both functions: trimUnicodeSpace strips white space from the ends and
 * keeps inner runs, while joinWords also turns each inner run into one plain space.
 */
#include "agent/unicode_space.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::agent {
namespace {

TEST(UnicodeSpace, TrimsAndJoinsAtUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, trimmed, joined;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x85a" would
  // be one escape.
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a  b  ", "a  b", "a b"},
      {"\xC2\x85"
       "a\xC2\xA0\xC2\xA0"
       "b\xE3\x80\x80",
       "a\xC2\xA0\xC2\xA0"
       "b",
       "a b"},                                                              // NEL, NBSP, U+3000
      {"\xE2\x80\xA8x\xE2\x80\x8Ay\xE2\x80\xAF", "x\xE2\x80\x8Ay", "x y"},  // U+2028, U+200A, U+202F
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B",
       "\xE2\x80\x8Bz\xE2\x80\x8B"},                    // zero-width space is not white space
      {" \xFF a \xC2 ", "\xFF a \xC2", "\xFF a \xC2"},  // invalid bytes pass through
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimUnicodeSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(joinWords(c.in), c.joined) << c.in;
  }
}

}  // namespace
}  // namespace kv::agent
