// The UTF-8 helpers. Properties: stepping with `next` and appending each code
// point yields well-formed UTF-8, leaves well-formed text unchanged and keeps
// the code point count (each bad byte becomes one U+FFFD); `next` agrees with
// sequenceLength and decode; decode and append round-trip every well-formed
// sequence.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fuzz/check.h"

namespace {

bool wellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = kv::utf8::sequenceLength(s, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Every byte that starts no well-formed sequence replaced by U+FFFD.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t before = pos;
    const std::size_t length = kv::utf8::sequenceLength(s, pos);
    const char32_t cp = kv::utf8::next(s, &pos);
    KV_FUZZ_CHECK(pos == before + (length ? length : 1));
    KV_FUZZ_CHECK(length ? cp == kv::utf8::decode(s, before, length) : cp == kv::utf8::kReplacementCharacter);
    kv::utf8::append(out, cp);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  std::string rebuilt;
  bool valid = true;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = kv::utf8::sequenceLength(s, i);
    KV_FUZZ_CHECK(length <= 4 && i + length <= s.size());
    if (length == 0) {
      valid = false;
      ++i;
      continue;
    }
    const char32_t cp = kv::utf8::decode(s, i, length);
    KV_FUZZ_CHECK(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
    std::string one;
    kv::utf8::append(one, cp);
    KV_FUZZ_CHECK(one == s.substr(i, length));
    rebuilt += one;
    i += length;
  }

  const std::string clean = replaceInvalid(s);
  KV_FUZZ_CHECK(wellFormed(clean));
  KV_FUZZ_CHECK(replaceInvalid(clean) == clean);
  KV_FUZZ_CHECK(kv::utf8::codePoints(clean) == kv::utf8::codePoints(s));
  if (valid) KV_FUZZ_CHECK(clean == s && rebuilt == s);
  return 0;
}
