/*
 * Pins down how one JSON line becomes an Event: which keys and value kinds are accepted, what
 * null, duplicates and bad UTF-8 turn into, and which lines are refused. Most problems make
 * decodeEvent return false, but an unusable button value is stored as -1 and the line still
 * decodes. The button rules are tested on raw JSON tokens, the others through whole lines.
 */
#include "input/event.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::input {
namespace {

// The raw token is compared, not its decoded value. So 2.0, -0 and an escaped spelling of "right"
// all give -1, while an empty string means the left button.
TEST(ButtonToken, OnlyPlainNumbersAndLowerCaseNamesNameAButton) {
  const struct {
    const char* token;
    MouseButton expected;
  } cases[] = {
      {"0", 0},           {"1", 1},
      {"2", 2},           {R"("")", 0},
      {R"("left")", 0},   {R"("middle")", 1},
      {R"("right")", 2},  {"3", -1},
      {"-1", -1},         {"2.0", -1},
      {"-0", -1},         {R"("2")", -1},
      {R"("Right")", -1}, {R"("\u0072ight")", -1},
      {"null", -1},       {"true", -1},
      {"[]", -1},         {"{}", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(buttonFromToken(c.token), c.expected) << c.token;
}

TEST(DecodeEvent, ReadsEveryFieldByItsKey) {
  Event e;
  ASSERT_TRUE(decodeEvent(R"({"type":"drag","x":0.25,"y":1,"button":"right","delta":-600,"code":"KeyA","text":"hi",)"
                          R"("reason":"why","x2":0.5,"y2":0.75,"count":3,"modifiers":["ctrl","meta"]})",
                          &e));
  EXPECT_EQ(e.Type, EventType::Drag);
  EXPECT_EQ(e.X, 0.25);
  EXPECT_EQ(e.Y, 1);
  EXPECT_EQ(e.Button, 2);
  EXPECT_EQ(e.Delta, -600);
  EXPECT_EQ(e.Code, "KeyA");
  EXPECT_EQ(e.Text, "hi");
  EXPECT_EQ(e.Reason, "why");
  EXPECT_EQ(e.X2, 0.5);
  EXPECT_EQ(e.Y2, 0.75);
  EXPECT_EQ(e.Count, 3);
  EXPECT_EQ(e.Modifiers, (std::vector<std::string>{"ctrl", "meta"}));
}

TEST(DecodeEvent, KeysIgnoreCaseAndTheLaterDuplicateWins) {
  Event e;
  // X and x are the same key, so the second value 0.2 replaces 0.1. The unknown key is skipped
  // along with its nested value.
  ASSERT_TRUE(decodeEvent(R"({"TYPE":"move","X":0.1,"x":0.2,"Button":1,"extra":[1,{}]})", &e));
  EXPECT_EQ(e.Type, EventType::Move);
  EXPECT_EQ(e.X, 0.2);
  EXPECT_EQ(e.Button, 1);
  ASSERT_TRUE(decodeEvent(R"({"button":2,"BUTTON":"nope"})", &e));
  // The later value wins even when it is unusable: -1 replaces the valid 2.
  EXPECT_EQ(e.Button, -1);
}

TEST(DecodeEvent, NullLeavesDefaultsExceptForTheButton) {
  Event e;
  ASSERT_TRUE(decodeEvent(R"({"type":null,"x":null,"delta":null,"modifiers":null})", &e));
  EXPECT_EQ(e.Type, EventType::Unknown);
  EXPECT_EQ(e.X, 0);
  EXPECT_EQ(e.Delta, 0);
  EXPECT_TRUE(e.Modifiers.empty());
  // With no button key at all the default is 0, the left button, whereas an explicit null gives
  // -1.
  EXPECT_EQ(e.Button, 0);
  ASSERT_TRUE(decodeEvent(R"({"button":null})", &e));
  EXPECT_EQ(e.Button, -1);

  // A bare null is accepted as a line and leaves the type Unknown.
  ASSERT_TRUE(decodeEvent(" null ", &e));
  EXPECT_EQ(e.Type, EventType::Unknown);
}

TEST(DecodeEvent, RefusesWrongKindsAndMalformedLines) {
  // Delta and count must be written as plain integers: 1e2 and 2.0 are refused though their values
  // are whole. 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const char* refused[] = {
      "",
      "   ",
      "[]",
      "1",
      R"("move")",
      R"({"type":"move"}{"type":"move"})",
      R"({"type":"move"} x)",
      R"({"type":"move")",
      R"({"type":1})",
      R"({"code":true})",
      R"({"text":["a"]})",
      R"({"reason":{}})",
      R"({"x":"0.5"})",
      R"({"y":true})",
      R"({"x2":[0]})",
      R"({"delta":1.5})",
      R"({"delta":1e2})",
      R"({"delta":9223372036854775808})",
      R"({"count":"1"})",
      R"({"count":2.0})",
      R"({"modifiers":"shift"})",
      R"({"modifiers":[1]})",
  };
  for (const char* line : refused) {
    Event e;
    EXPECT_FALSE(decodeEvent(line, &e)) << line;
  }
  Event e;
  // The two ends of the 64-bit range itself are still accepted.
  EXPECT_TRUE(decodeEvent(R"({"delta":-9223372036854775808,"count":9223372036854775807})", &e));
  EXPECT_EQ(e.Count, INT64_MAX);
}

TEST(DecodeEvent, InvalidUtf8BecomesReplacementCharacters) {
  Event e;
  ASSERT_TRUE(decodeEvent("{\"type\":\"type\",\"text\":\"a\xff\xc3(b\"}", &e));
  // FF can't start a sequence and C3 lacks its second byte, so each becomes U+FFFD. The bracket
  // after C3 is kept, not swallowed.
  EXPECT_EQ(e.Text, "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
}

TEST(EventType, NamesMatchExactly) {
  for (const char* name : {"move", "down", "up", "keyDown", "keyUp", "scroll", "click", "drag", "key", "type"}) {
    const EventType type = eventTypeFromName(name);
    EXPECT_NE(type, EventType::Unknown) << name;
    // Going from name to type and back must return the same text, so both directions have to
    // agree.
    EXPECT_EQ(eventTypeName(type), name);
  }
  for (const char* name : {"", "Move", "keydown", "move ", "hotkey"}) {
    EXPECT_EQ(eventTypeFromName(name), EventType::Unknown) << name;
  }
  EXPECT_EQ(eventTypeName(EventType::Unknown), "");
}

}  // namespace
}  // namespace kv::input
