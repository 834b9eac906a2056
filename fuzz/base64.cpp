// Base64 in both alphabets, with and without padding, with and without CR/LF
// skipping. The first byte picks the options, the rest is the input.
// Properties: encode then decode is the identity (line breaks inserted
// anywhere are skipped when asked); decoding is strict, so whatever decodes
// is exactly the encoding of its result once line breaks are removed; the
// two decode entry points agree; encodedLength predicts the length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "fuzz/check.h"

namespace b64 = kv::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  b64::Options options;
  options.alphabet = (selector & 1) ? b64::Alphabet::UrlSafe : b64::Alphabet::Standard;
  options.padding = (selector & 2) ? b64::Padding::None : b64::Padding::Required;
  options.skipLineBreaks = (selector & 4) != 0;

  // The input as text to decode.
  const std::optional<std::string> decoded = b64::decode(input, options);
  std::string into = "stale";
  KV_FUZZ_CHECK(b64::decodeInto(input, into, options) == decoded.has_value());
  if (decoded) {
    KV_FUZZ_CHECK(into == *decoded);
    std::string canonical;
    for (char c : input) {
      if (!options.skipLineBreaks || (c != '\r' && c != '\n')) canonical += c;
    }
    KV_FUZZ_CHECK(b64::encode(*decoded, options.alphabet, options.padding) == canonical);
  }

  // The input as bytes to encode.
  const std::string encoded = b64::encode(input, options.alphabet, options.padding);
  KV_FUZZ_CHECK(encoded.size() == b64::encodedLength(input.size(), options.padding));
  std::string appended = "prefix";
  b64::appendEncoded(appended, input, options.alphabet, options.padding);
  KV_FUZZ_CHECK(appended == "prefix" + encoded);
  std::string text = encoded;
  if (options.skipLineBreaks) {
    // Line breaks at positions the selector's high bits choose.
    const std::size_t step = (selector >> 3) + 1;
    for (std::size_t at = step; at <= text.size(); at += step + 2) text.insert(at, (selector & 0x80) ? "\r\n" : "\n");
  }
  const std::optional<std::string> back = b64::decode(text, options);
  KV_FUZZ_CHECK(back && *back == input);
  return 0;
}
