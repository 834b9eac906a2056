#pragma once

// Typed text is posted as consecutive keyboard events, each carrying at most
// kUnitsPerKeyEventMax UTF-16 units: the window server delivers no more than
// that of one event's Unicode string and silently drops the rest. A chunk
// never ends between the two halves of a surrogate pair, so that no event
// carries half a character.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::input {

inline constexpr std::size_t kUnitsPerKeyEventMax = 20;

struct TextChunk {
  std::size_t offset = 0;  // in UTF-16 units from the start of the text
  std::size_t length = 0;
  bool operator==(const TextChunk&) const = default;
};

// The chunks of `units[0, count)` in order; they cover the text exactly.
// Empty text gives no chunk.
inline std::vector<TextChunk> splitForKeyEvents(const std::uint16_t* units, std::size_t count) {
  std::vector<TextChunk> chunks;
  std::size_t offset = 0;
  while (offset < count) {
    std::size_t length = count - offset < kUnitsPerKeyEventMax ? count - offset : kUnitsPerKeyEventMax;
    const std::size_t end = offset + length;
    // A high surrogate last, with its low half next, moves to the next chunk.
    const bool splitsPair = end < count && units[end - 1] >= 0xD800 && units[end - 1] <= 0xDBFF &&
                            units[end] >= 0xDC00 && units[end] <= 0xDFFF;
    if (splitsPair && length > 1) --length;
    chunks.push_back({offset, length});
    offset += length;
  }
  return chunks;
}

}  // namespace kv::input
