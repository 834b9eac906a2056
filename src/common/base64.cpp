#include "common/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KV_BASE64_AVX2 1
#endif

namespace kv::base64 {
namespace {

// The word-at-a-time loops below load and store bytes in little-endian order.
static_assert(std::endian::native == std::endian::little);

const char* alphabetChars(Alphabet a) {
  return a == Alphabet::Standard ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

using Table = std::array<std::int8_t, 256>;

Table makeTable(Alphabet a) {
  Table t;
  t.fill(-1);
  const char* chars = alphabetChars(a);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  return t;
}

const Table& table(Alphabet a) {
  static const Table standard = makeTable(Alphabet::Standard);
  static const Table urlSafe = makeTable(Alphabet::UrlSafe);
  return a == Alphabet::Standard ? standard : urlSafe;
}

// Every 12-bit value as its two characters, so that three bytes take two
// lookups instead of four.
using PairTable = std::array<std::array<char, 2>, 4096>;

PairTable makePairs(Alphabet a) {
  const char* chars = alphabetChars(a);
  PairTable pairs;
  for (std::size_t v = 0; v < pairs.size(); ++v) pairs[v] = {chars[v >> 6], chars[v & 63]};
  return pairs;
}

const PairTable& pairs(Alphabet a) {
  static const PairTable standard = makePairs(Alphabet::Standard);
  static const PairTable urlSafe = makePairs(Alphabet::UrlSafe);
  return a == Alphabet::Standard ? standard : urlSafe;
}

// Every pair of characters (first << 8 | second) as its 12 bits, or -1 when
// either is outside the alphabet.
using PairValues = std::array<std::int16_t, 65536>;

PairValues makePairValues(Alphabet a) {
  const Table& t = table(a);
  PairValues values;
  for (std::size_t v = 0; v < values.size(); ++v) {
    const int high = t[v >> 8], low = t[v & 0xFF];
    values[v] = static_cast<std::int16_t>(high < 0 || low < 0 ? -1 : (high << 6) | low);
  }
  return values;
}

const PairValues& pairValues(Alphabet a) {
  static const PairValues standard = makePairValues(Alphabet::Standard);
  static const PairValues urlSafe = makePairValues(Alphabet::UrlSafe);
  return a == Alphabet::Standard ? standard : urlSafe;
}

#if KV_BASE64_AVX2
// 32 characters to 24 bytes (standard alphabet) and 24 bytes to 32
// characters, 32 lanes at a time, where the processor has AVX2.

// Decodes 32 characters at `in` into 24 bytes at `out`, storing 32 bytes
// (the 8 after the result are scratch the caller overwrites later). False
// when a character is outside the standard alphabet.
__attribute__((target("avx2"))) bool decodeBlock(const char* in, char* out) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  // Alphabet check; bytes from 0x80 on are negative and fall in no range.
#define KV_WITHIN(lo, hi)                                                             \
  _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>((lo)-1))), \
                   _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>((hi) + 1)), c))
  const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
  const __m256i valid = _mm256_or_si256(
      _mm256_or_si256(KV_WITHIN('A', 'Z'), KV_WITHIN('a', 'z')),
      _mm256_or_si256(KV_WITHIN('0', '9'), _mm256_or_si256(slash, _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+')))));
#undef KV_WITHIN
  if (_mm256_movemask_epi8(valid) != -1) return false;
  // Character to value by its high nibble: 2 '+' (+19) or '/' (moved to 1,
  // +16), 3 digits (+4), 4-5 upper case (-65), 6-7 lower case (-71).
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), _mm256_set1_epi8(0x0F));
  const __m256i values = _mm256_add_epi8(c, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(high, slash)));
  // Four 6-bit values a b c d per 32-bit lane into a<<18 | b<<12 | c<<6 | d.
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  // Three bytes of each lane, most significant first, packed to 24 bytes.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i packed =
      _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, order), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  return true;
}

// Encodes 24 bytes at `in` (reading 28) into 32 characters at `out`.
__attribute__((target("avx2"))) void encodeBlock(const char* in, char* out) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
  __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  // Each 3-byte group s0 s1 s2 as the lane s1 s0 s2 s1: its 16-bit halves
  // are s0s1 and s1s2, which hold the four 6-bit fields.
  bytes = _mm256_shuffle_epi8(bytes, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                                      1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  // Fields 1 and 3 down to the low byte of their half, 2 and 4 up to the high.
  const __m256i first =
      _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
  const __m256i second =
      _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
  const __m256i fields = _mm256_or_si256(first, second);
  // Value to character: 0-25 +65, 26-51 +71, 52-61 -4, 62 -19, 63 -16,
  // looked up by 13 for 0-25, 0 for 26-51, 1-12 for 52-63.
  __m256i index = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
  index =
      _mm256_or_si256(index, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), fields), _mm256_set1_epi8(13)));
  const __m256i shifts = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                          71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  const __m256i chars = _mm256_add_epi8(fields, _mm256_shuffle_epi8(shifts, index));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
}
#endif

}  // namespace

std::size_t encodedLength(std::size_t bytes, Padding padding) {
  if (padding == Padding::Required) return (bytes + 2) / 3 * 4;
  return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

void appendEncoded(std::string& out, std::string_view bytes, Alphabet alphabet, Padding padding) {
  const char* chars = alphabetChars(alphabet);
  const PairTable& pair = pairs(alphabet);
  const std::size_t start = out.size();
  out.resize(start + encodedLength(bytes.size(), padding));
  char* o = out.data() + start;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
#if KV_BASE64_AVX2
  if (alphabet == Alphabet::Standard && cpu::haveAvx2()) {
    for (; i + 28 <= bytes.size(); i += 24, o += 32) encodeBlock(bytes.data() + i, o);
  }
#endif
  // Three bytes per step, loaded as one big-endian word while a fourth byte
  // follows them; the last whole group byte by byte.
  for (; i + 4 <= bytes.size(); i += 3) {
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + i, 4);
    const std::uint32_t v = __builtin_bswap32(word) >> 8;
    std::memcpy(o, pair[v >> 12].data(), 2);
    std::memcpy(o + 2, pair[v & 0xFFF].data(), 2);
    o += 4;
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    std::memcpy(o, pair[v >> 12].data(), 2);
    std::memcpy(o + 2, pair[v & 0xFFF].data(), 2);
    o += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t v = b(i) << 16;
  if (rest == 2) v |= b(i + 1) << 8;
  *o++ = chars[(v >> 18) & 63];
  *o++ = chars[(v >> 12) & 63];
  if (rest == 2) *o++ = chars[(v >> 6) & 63];
  if (padding == Padding::Required) {
    if (rest == 1) *o++ = '=';
    *o++ = '=';
  }
}

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  std::string out;
  appendEncoded(out, bytes, alphabet, padding);
  return out;
}

std::size_t decodedLength(std::string_view text, Padding padding) {
  std::size_t dataLen = text.size();
  if (padding == Padding::Required) {
    for (int pad = 0; pad < 2 && dataLen > 0 && text[dataLen - 1] == '='; ++pad) --dataLen;
  }
  return dataLen / 4 * 3 + (dataLen % 4 > 1 ? dataLen % 4 - 1 : 0);
}

bool decodeTo(std::string_view text, char* out, Alphabet alphabet, Padding padding) {
  std::size_t dataLen = text.size();
  if (padding == Padding::Required) {
    if (text.size() % 4 != 0) return false;
    for (int pad = 0; pad < 2 && dataLen > 0 && text[dataLen - 1] == '='; ++pad) --dataLen;
  }
  if (dataLen % 4 == 1) return false;
  const Table& t = table(alphabet);
  const PairValues& pair = pairValues(alphabet);
  auto value = [&t, &text](std::size_t i) { return static_cast<std::int32_t>(t[static_cast<unsigned char>(text[i])]); };
  auto pairAt = [&pair, &text](std::size_t i) {
    return static_cast<std::int32_t>(
        pair[(static_cast<unsigned char>(text[i]) << 8) | static_cast<unsigned char>(text[i + 1])]);
  };
  // Whole groups: four characters make three bytes, two characters per
  // lookup; a character outside the alphabet makes the group negative. While
  // another group follows, the three bytes go out as one 4-byte store whose
  // last byte the next group overwrites.
  const std::size_t whole = dataLen / 4 * 4;
  std::size_t i = 0;
#if KV_BASE64_AVX2
  // While at least 12 more characters follow a block, the 8 scratch bytes it
  // stores past its output are overwritten by theirs.
  if (alphabet == Alphabet::Standard && cpu::haveAvx2()) {
    for (; i + 44 <= whole; i += 32, out += 24) {
      if (!decodeBlock(text.data() + i, out)) return false;
    }
  }
#endif
  for (; i + 4 < whole; i += 4) {
    const std::int32_t high = pairAt(i), low = pairAt(i + 2);
    if ((high | low) < 0) return false;
    const std::uint32_t word = __builtin_bswap32(static_cast<std::uint32_t>((high << 12) | low) << 8);
    std::memcpy(out, &word, 4);
    out += 3;
  }
  for (; i < whole; i += 4) {
    const std::int32_t high = pairAt(i), low = pairAt(i + 2);
    if ((high | low) < 0) return false;
    const auto v = static_cast<std::uint32_t>((high << 12) | low);
    *out++ = static_cast<char>(v >> 16);
    *out++ = static_cast<char>(v >> 8);
    *out++ = static_cast<char>(v);
  }
  const std::size_t rest = dataLen - whole;
  if (rest == 0) return true;
  std::uint32_t acc = 0;
  for (i = whole; i < dataLen; ++i) {
    const std::int32_t v = value(i);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
  }
  // Two characters carry one byte and 4 spare bits, three carry two bytes
  // and 2 spare bits; spare bits must be zero (canonical encoding).
  const int spare = rest == 2 ? 4 : 2;
  if ((acc & ((1u << spare) - 1)) != 0) return false;
  acc >>= spare;
  if (rest == 3) *out++ = static_cast<char>(acc >> 8);
  *out = static_cast<char>(acc);
  return true;
}

bool decodeInto(std::string_view text, std::string& out, Options options) {
  out.clear();
  std::string cleaned;
  if (options.skipLineBreaks && text.find_first_of("\r\n") != std::string_view::npos) {
    cleaned.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') cleaned.push_back(c);
    }
    text = cleaned;
  }
  out.resize(decodedLength(text, options.padding));
  if (!decodeTo(text, out.data(), options.alphabet, options.padding)) {
    out.clear();
    return false;
  }
  return true;
}

std::optional<std::string> decode(std::string_view text, Options options) {
  std::string out;
  if (!decodeInto(text, out, options)) return std::nullopt;
  return out;
}

}  // namespace kv::base64
