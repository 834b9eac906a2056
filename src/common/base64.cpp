#include "common/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kv::base64 {
namespace {

// The word-at-a-time loops below load and store bytes in little-endian order.
static_assert(std::endian::native == std::endian::little);

const char* alphabetChars(Alphabet a) {
  return a == Alphabet::Standard
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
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
    return static_cast<std::int32_t>(pair[(static_cast<unsigned char>(text[i]) << 8) |
                                          static_cast<unsigned char>(text[i + 1])]);
  };
  // Whole groups: four characters make three bytes, two characters per
  // lookup; a character outside the alphabet makes the group negative. While
  // another group follows, the three bytes go out as one 4-byte store whose
  // last byte the next group overwrites.
  const std::size_t whole = dataLen / 4 * 4;
  std::size_t i = 0;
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
