/*
 * Reads and writes UTF-8 one code point at a time. sequenceLength alone decides what is well
 * formed; next and codePoints step by its answer, and decode trusts the length it is given.
 */
#include "common/utf8.h"

namespace kv::utf8 {

// Requires i < s.size(). Continuation bytes past the end fail the k < left test, so a sequence cut
// off by the end of the text gives 0.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && byte(i + k) >= lo && byte(i + k) <= hi;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Strips the marker bits and joins the rest: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. Any
// length other than 1 to 3 is read as four bytes, so a 0 from sequenceLength must not reach here.
char32_t decode(std::string_view s, std::size_t i, std::size_t length) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

char32_t next(std::string_view s, std::size_t* pos) {
  const std::size_t length = sequenceLength(s, *pos);
  if (length == 0) {
    ++*pos;
    return kReplacementCharacter;
  }
  const char32_t cp = decode(s, *pos, length);
  *pos += length;
  return cp;
}

// The size of cp alone picks the length. Surrogates and values past U+10FFFF are not filtered, so
// the caller must pass a valid code point.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t n = sequenceLength(s, i);
    // Steps exactly as next() does, so the truncated pair E2 82 counts as two.
    i += n == 0 ? 1 : n;
  }
  return count;
}

}  // namespace kv::utf8
