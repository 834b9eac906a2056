#pragma once

// Unicode white space (the White_Space property) over UTF-8 text. Bytes that
// are not well-formed UTF-8 are never white space and pass through unchanged.

#include <string>
#include <string_view>

namespace kv::agent {

// Tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(char32_t codePoint);

// `text` without white space at either end.
std::string_view trimUnicodeSpace(std::string_view text);

// The words of `text` (split at runs of white space) joined by single spaces.
std::string joinWords(std::string_view text);

}  // namespace kv::agent
