#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::utf8 {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and values past U+10FFFF are
// not well formed).
std::size_t sequenceLength(std::string_view s, std::size_t i);

// Decodes the well-formed sequence of `length` bytes at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t length);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The code point at s[*pos], moving *pos past it. A byte that starts no
// well-formed sequence reads as U+FFFD and moves *pos by one.
char32_t next(std::string_view s, std::size_t* pos);

void append(std::string& out, char32_t cp);

// Number of code points in well-formed UTF-8 text (each invalid byte counts one).
std::size_t codePoints(std::string_view s);

}  // namespace kv::utf8
