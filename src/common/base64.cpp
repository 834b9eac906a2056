#include "common/base64.h"

#include <array>
#include <cstdint>

namespace kv::base64 {
namespace {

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

}  // namespace

std::size_t encodedLength(std::size_t bytes, Padding padding) {
  if (padding == Padding::Required) return (bytes + 2) / 3 * 4;
  return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

void appendEncoded(std::string& out, std::string_view bytes, Alphabet alphabet, Padding padding) {
  const char* chars = alphabetChars(alphabet);
  const std::size_t start = out.size();
  out.resize(start + encodedLength(bytes.size(), padding));
  char* o = out.data() + start;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    *o++ = chars[(v >> 18) & 63];
    *o++ = chars[(v >> 12) & 63];
    *o++ = chars[(v >> 6) & 63];
    *o++ = chars[v & 63];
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
  std::size_t dataLen = text.size();
  if (options.padding == Padding::Required) {
    if (text.size() % 4 != 0) return false;
    std::size_t pad = 0;
    while (pad < 2 && dataLen > 0 && text[dataLen - 1] == '=') {
      --dataLen;
      ++pad;
    }
  }
  if (dataLen % 4 == 1) return false;
  const Table& t = table(options.alphabet);
  out.reserve(dataLen / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLen; ++i) {
    const std::int8_t v = t[static_cast<unsigned char>(text[i])];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over from the final group must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}

std::optional<std::string> decode(std::string_view text, Options options) {
  std::string out;
  if (!decodeInto(text, out, options)) return std::nullopt;
  return out;
}

}  // namespace kv::base64
