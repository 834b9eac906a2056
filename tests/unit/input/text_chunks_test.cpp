/*
 * Checks how UTF-16 text is cut into pieces small enough for one key event each. Tests compare the
 * exact pieces for chosen lengths, then pass them to a shared check that they cover the text
 * without splitting a surrogate pair.
 */
#include "input/native/text_chunks.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::input {
namespace {

std::u16string repeated(char16_t unit, std::size_t n) { return std::u16string(n, unit); }

// Lengths and offsets count 16-bit units, not characters, so a surrogate pair takes two of the
// twenty.
std::vector<TextChunk> split(const std::u16string& text) {
  return splitForKeyEvents(reinterpret_cast<const std::uint16_t*>(text.data()), text.size());
}

// Every chunk within the limit, no pair split, and the chunks laid end to end
// give back the text.
void expectWellFormed(const std::u16string& text, const std::vector<TextChunk>& chunks) {
  std::u16string joined;
  for (const TextChunk& c : chunks) {
    EXPECT_GE(c.length, 1u);
    EXPECT_LE(c.length, kUnitsPerKeyEventMax);
    // Each chunk must start where the previous one ended, which rules out gaps and overlaps.
    EXPECT_EQ(c.offset, joined.size());
    const std::size_t end = c.offset + c.length;
    // A cut is wrong when a high surrogate stands before it and a low one after it. A lone high
    // surrogate may therefore end a chunk.
    const bool splitsPair = end < text.size() && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF &&
                            text[end] >= 0xDC00 && text[end] <= 0xDFFF;
    EXPECT_FALSE(splitsPair) << "chunk at " << c.offset;
    joined += text.substr(c.offset, c.length);
  }
  EXPECT_EQ(joined, text);
}

TEST(TextChunks, AtMostTwentyUnitsPerEventInOrder) {
  // Empty text gives no chunk at all, and 400 units fill twenty chunks without a short one at the
  // end.
  const struct {
    std::size_t units;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {0, {}}, {1, {1}}, {20, {20}}, {21, {20, 1}}, {400, std::vector<std::size_t>(20, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    const std::u16string text = repeated(u'a', c.units);
    const auto chunks = split(text);
    std::vector<std::size_t> lengths;
    for (const TextChunk& chunk : chunks) lengths.push_back(chunk.length);
    EXPECT_EQ(lengths, c.lengths);
    expectWellFormed(text, chunks);
  }
}

TEST(TextChunks, NeverSplitsASurrogatePair) {
  // U+1F600 as D83D DE00.
  const std::u16string pair = u"\U0001F600";
  ASSERT_EQ(pair.size(), 2u);
  const struct {
    const char* what;
    std::u16string text;
    // When a pair would straddle the limit, the chunk stops at 19 units and the pair moves on: 19
    // letters, the pair and "b" give {0, 19} and {19, 3}. A lone high surrogate has no partner to
    // keep, so its chunk stays at 20.
    std::vector<TextChunk> expected;
  } cases[] = {
      {"pair across the 20th unit", repeated(u'a', 19) + pair + u"b", {{0, 19}, {19, 3}}},
      {"pair ending at the 20th unit", repeated(u'a', 18) + pair + u"b", {{0, 20}, {20, 1}}},
      {"pair starting the second chunk", repeated(u'a', 20) + pair, {{0, 20}, {20, 2}}},
      {"lone high surrogate last", repeated(u'a', 19) + u"\xD83D", {{0, 20}}},
      {"lone high surrogate at the 20th unit", repeated(u'a', 19) + u"\xD83D" + u"b", {{0, 20}, {20, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto chunks = split(c.text);
    EXPECT_EQ(chunks, c.expected);
    expectWellFormed(c.text, chunks);
  }
  // Nothing but pairs: every chunk holds whole characters.
  std::u16string pairs;
  for (int i = 0; i < 200; ++i) pairs += pair;
  const auto chunks = split(pairs);
  // 200 pairs are 400 units. The limit of 20 is even, so ten pairs fill each chunk exactly and no
  // cut needs to move.
  EXPECT_EQ(chunks.size(), 20u);
  expectWellFormed(pairs, chunks);
}

}  // namespace
}  // namespace kv::input
