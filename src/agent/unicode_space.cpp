#include "agent/unicode_space.h"

#include <cstddef>

#include "common/utf8.h"

namespace kv::agent {
namespace {

// Whether the character at text[pos] is white space; advances pos past it
// (one byte for a byte that starts no well-formed sequence, which reads as
// U+FFFD: not white space).
bool spaceAt(std::string_view text, std::size_t& pos) { return isUnicodeSpace(utf8::next(text, &pos)); }

}  // namespace

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!spaceAt(text, next)) break;
    start = next;
  }
  std::size_t end = start;  // just past the last character that is not white space
  for (std::size_t pos = start; pos < text.size();) {
    if (!spaceAt(text, pos)) end = pos;
  }
  return text.substr(start, end - start);
}

std::string joinWords(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (spaceAt(text, pos)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace kv::agent
