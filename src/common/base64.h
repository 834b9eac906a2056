#pragma once

// RFC 4648 base64, standard ("+/") and URL-safe ("-_") alphabets.
// Decoding is strict: characters outside the alphabet, misplaced or missing
// padding, a lone final character and non-zero unused bits all fail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv::base64 {

enum class Alphabet { Standard, UrlSafe };
enum class Padding {
  Required,  // length a multiple of 4, "=" filling the last group
  None,      // no "=" allowed
};

struct Options {
  Alphabet alphabet = Alphabet::Standard;
  Padding padding = Padding::Required;
  bool skipLineBreaks = false;  // ignore CR and LF anywhere in the text
};

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard, Padding padding = Padding::Required);
void appendEncoded(std::string& out, std::string_view bytes, Alphabet alphabet = Alphabet::Standard,
                   Padding padding = Padding::Required);
std::size_t encodedLength(std::size_t bytes, Padding padding = Padding::Required);

// Decoded bytes, or nothing when the text is not valid under `options`.
std::optional<std::string> decode(std::string_view text, Options options = {});
// The same, decoding into `out` (replaced); false on failure.
bool decodeInto(std::string_view text, std::string& out, Options options = {});

// The number of bytes `text` decodes to if it is valid (line breaks are not
// skipped here).
std::size_t decodedLength(std::string_view text, Padding padding = Padding::Required);
// Decodes straight into caller memory of exactly decodedLength(text) bytes,
// for callers that place the bytes themselves. False when the text is not
// valid; `out` may then hold partial output.
bool decodeTo(std::string_view text, char* out, Alphabet alphabet = Alphabet::Standard,
              Padding padding = Padding::Required);

}  // namespace kv::base64
