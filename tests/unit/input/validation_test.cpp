#include "input/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::input {
namespace {

// Direct mode is run with this empty list, so the direct cases that pass show that nothing needs
// to be listed there.
const std::vector<std::string> kNoActions;
const std::vector<std::string> kAllActions{"move", "click", "drag", "scroll", "type", "key", "hotkey"};

// Lines with an unknown type, and even a bare null, are expected to decode. Refusing them is left
// to the validator.
Event parsed(const std::string& line) {
  Event e;
  EXPECT_TRUE(decodeEvent(line, &e)) << line;
  return e;
}

struct Case {
  const char* line;
  bool direct;
  bool automation;  // with kAllActions
};

TEST(Valid, ByModeAndType) {
  // Coordinates run from 0 to 1 inclusive and are checked even on a key event, while a move
  // ignores its stray button, code and text. Buttons are numbers up to 2 or exact lowercase names,
  // so "Right" and the string "2" both fail. Scroll allows 600 either way, and a click count may
  // be 0 to 3. A drag must end somewhere other than its start. Typed text may hold a tab, but no
  // newline, carriage return or NUL, and must not be empty.
  const Case cases[] = {
      {R"({"type":"move","x":0.5,"y":0.5})", true, true},
      {R"({"type":"move","x":1,"y":0})", true, true},
      {R"({"type":"move","x":1.0000001,"y":0})", false, false},
      {R"({"type":"move","x":-0.0000001,"y":0})", false, false},
      {R"({"type":"move","button":7,"code":"nope","text":"\n"})", true, true},
      {R"({"type":"keyDown","code":"KeyA","x":2})", false, false},
      {R"({"type":"keyDown","code":"CapsLock"})", true, false},
      {R"({"type":"keyUp","code":"NumpadEnter"})", true, false},
      {R"({"type":"keyDown","code":"keya"})", false, false},
      {R"({"type":"down","button":"right"})", true, false},
      {R"({"type":"up","button":2})", true, false},
      {R"({"type":"down","button":"Right"})", false, false},
      {R"({"type":"down","button":"2"})", false, false},
      {R"({"type":"down","button":3})", false, false},
      {R"({"type":"down","count":1})", false, false},
      {R"({"type":"down","modifiers":["shift"]})", false, false},
      {R"({"type":"down","x2":0.5})", false, false},
      {R"({"type":"scroll","delta":600})", true, true},
      {R"({"type":"scroll","delta":-600})", true, true},
      {R"({"type":"scroll","delta":601})", false, false},
      {R"({"type":"click","x":0.5,"y":0.5})", false, true},
      {R"({"type":"click","count":0})", false, true},
      {R"({"type":"click","count":3})", false, true},
      {R"({"type":"click","count":4})", false, false},
      {R"({"type":"click","count":-1})", false, false},
      {R"({"type":"click","button":"Left"})", false, false},
      {R"({"type":"drag","x2":0.5,"y2":0.5})", false, true},
      {R"({"type":"drag","x":0.5,"y":0.5,"x2":0.5,"y2":0.5})", false, false},
      {R"({"type":"drag","x2":1.5,"y2":0.5})", false, false},
      {R"({"type":"type","text":"hello\tworld"})", false, true},
      {R"({"type":"type","text":"a\nb"})", false, false},
      {R"({"type":"type","text":"a\rb"})", false, false},
      {R"({"type":"type","text":"a\u0000b"})", false, false},
      {R"({"type":"type","text":""})", false, false},
      {R"({"type":"key","code":"Enter"})", false, true},
      {R"({"type":""})", false, false},
      {R"({"type":"Move"})", false, false},
      {"null", false, false},
  };
  // Each line is judged in both modes, since acceptance in one says nothing about the other: a
  // press passes only directly, a click only in automation.
  for (const Case& c : cases) {
    const Event e = parsed(c.line);
    EXPECT_EQ(valid(false, kNoActions, e), c.direct) << "direct: " << c.line;
    EXPECT_EQ(valid(true, kAllActions, e), c.automation) << "automation: " << c.line;
  }
}

TEST(Valid, TypedTextRefusesCharactersThatActAsKeys) {
  const struct {
    const char* text;
    bool typable;
  } cases[] = {
      {R"(a\tb)", true},
      {R"(hola, se\u00f1or)", true},
      {R"(\u00a0\u200e\u200f\ufffd\ud83d\ude00)", true},  // no-break space, direction marks, emoji
      {R"(a\u0001)", false},
      {R"(\u0008)", false},    // backspace
      {R"(\u001b[A)", false},  // escape
      {R"(\u001f)", false},
      {R"(\u007f)", false},  // delete
      {R"(\u0080)", false},
      {R"(\u0085)", false},  // next line
      {R"(\u009f)", false},
      {R"(\u2028)", false},
      {R"(\u2029)", false},
      {R"(\u202a)", false},
      {R"(\u202e)", false},
      {R"(\u2066)", false},
      {R"(\u2069)", false},
      {R"(\u2065\u206a\u2027\u202f\u00a0\u007e\u0020)", true},  // their neighbours
  };
  for (const auto& c : cases) {
    const std::string line = std::string(R"({"type":"type","text":")") + c.text + "\"}";
    EXPECT_EQ(valid(true, kAllActions, parsed(line)), c.typable) << line;
  }
  // Invalid UTF-8 reads as U+FFFD, which is text.
  EXPECT_TRUE(valid(true, kAllActions, parsed("{\"type\":\"type\",\"text\":\"a\x85\"}")));
}

TEST(ValidAutomaticKey, RefusesChordsThatActOnTheWholeSystem) {
  const std::vector<std::string> actions{"key", "hotkey"};
  const struct {
    const char* code;
    std::vector<std::string> modifiers;
    bool valid;
  } cases[] = {
      // The system chords, and the same with more modifiers held.
      {"Space", {"meta"}, false},
      {"Space", {"meta", "shift"}, false},
      {"Space", {"alt", "meta"}, false},
      {"Space", {"ctrl"}, false},
      {"Space", {"ctrl", "meta"}, false},
      {"Tab", {"meta"}, false},
      {"Tab", {"shift", "meta"}, false},
      {"Backquote", {"meta"}, false},
      {"Escape", {"alt", "meta"}, false},
      {"Escape", {"meta", "alt", "shift"}, false},
      {"KeyQ", {"ctrl", "meta"}, false},
      {"KeyQ", {"shift", "meta"}, false},
      {"KeyQ", {"alt", "shift", "meta"}, false},
      {"Digit3", {"shift", "meta"}, false},
      {"Digit4", {"shift", "meta"}, false},
      {"Digit4", {"ctrl", "shift", "meta"}, false},
      {"Digit5", {"meta", "shift"}, false},
      {"ArrowLeft", {"ctrl"}, false},
      {"ArrowRight", {"ctrl"}, false},
      {"ArrowUp", {"ctrl"}, false},
      {"ArrowDown", {"ctrl"}, false},
      {"ArrowDown", {"ctrl", "shift"}, false},
      {"F3", {}, false},
      {"F4", {}, false},
      {"F11", {}, false},
      {"F12", {}, false},
      {"F11", {"meta"}, false},
      // Near them, and within the application.
      {"Space", {}, true},
      {"Space", {"shift"}, true},
      {"Space", {"alt"}, true},
      {"Tab", {}, true},
      {"Tab", {"shift"}, true},
      {"Tab", {"ctrl"}, true},
      {"Escape", {}, true},
      {"Escape", {"meta"}, true},
      {"Escape", {"alt"}, true},
      {"KeyQ", {"meta"}, true},
      {"KeyQ", {"ctrl", "alt"}, true},
      {"Digit3", {"meta"}, true},
      {"Digit6", {"shift", "meta"}, true},
      {"KeyS", {"shift", "meta"}, true},
      {"ArrowLeft", {}, true},
      {"ArrowLeft", {"meta"}, true},
      {"ArrowRight", {"alt", "shift"}, true},
      {"F1", {}, true},
      {"F2", {}, true},
      {"F5", {"meta"}, true},
      {"F10", {}, true},
  };
  for (const auto& c : cases) {
    Event e;
    e.Type = EventType::Key;
    e.Code = c.code;
    e.Modifiers = c.modifiers;
    std::string chord = c.code;
    for (const auto& m : c.modifiers) chord = m + "+" + chord;
    EXPECT_EQ(validAutomaticKey(actions, e), c.valid) << chord;
    EXPECT_EQ(valid(true, actions, e), c.valid) << chord;
  }
}

TEST(Valid, TypedTextIsLimitedTo1000CodePoints) {
  Event e;
  e.Type = EventType::Type;
  // 1000 characters take 2000 bytes here, so a limit counted in bytes would already refuse the
  // first check.
  for (int i = 0; i < 1000; ++i) e.Text += "\xC3\xA9";  // é, two bytes each
  EXPECT_TRUE(valid(true, kAllActions, e));
  e.Text += "\xC3\xA9";
  EXPECT_FALSE(valid(true, kAllActions, e));
}

TEST(Valid, AutomationAcceptsOnlyListedSafeTypes) {
  const Event move = parsed(R"({"type":"move"})");
  EXPECT_TRUE(valid(true, {"move"}, move));
  EXPECT_FALSE(valid(true, {"click"}, move));
  // Listing is an exact, case-sensitive match, and listing an empty name does not make an empty
  // type valid.
  EXPECT_FALSE(valid(true, {"Move"}, move));
  EXPECT_FALSE(valid(true, {""}, parsed(R"({"type":""})")));
  // Raw presses never pass in automation mode, listed or not.
  for (const char* line : {R"({"type":"down"})", R"({"type":"up"})", R"({"type":"keyDown","code":"KeyA"})",
                           R"({"type":"keyUp","code":"KeyA"})"}) {
    const Event e = parsed(line);
    EXPECT_FALSE(valid(true, {"down", "up", "keyDown", "keyUp"}, e)) << line;
  }
}

TEST(ValidAutomaticKey, KeysAndModifierCombinations) {
  const std::vector<std::string> withHotkey{"key", "hotkey"};
  const std::vector<std::string> withoutHotkey{"key"};
  const struct {
    const char* code;
    std::vector<std::string> modifiers;
    bool withHotkey;
    bool withoutHotkey;
  } cases[] = {
      {"Enter", {}, true, true},
      {"F5", {}, true, true},
      {"KeyA", {}, false, false},
      {"Digit1", {}, false, false},
      {"Minus", {}, false, false},
      {"KeyA", {"meta"}, true, false},
      {"KeyA", {"shift"}, false, false},
      {"KeyA", {"shift", "meta"}, true, false},
      {"Tab", {"shift"}, true, false},
      {"Minus", {"meta"}, false, false},
      {"KeyA", {"ctrl", "ctrl"}, false, false},
      {"KeyA", {"ctrl", "shift", "alt"}, true, false},
      {"KeyA", {"ctrl", "shift", "alt", "meta"}, false, false},
      {"KeyA", {"cmd"}, false, false},
      {"KeyA", {"Meta"}, false, false},
      {"ControlLeft", {}, false, false},
      {"ControlLeft", {"meta", "shift"}, false, false},
      {"CapsLock", {"meta"}, false, false},
      {"NumLock", {}, false, false},
      {"NumpadEnter", {"meta"}, false, false},
      {"Unknown", {"meta"}, false, false},
  };
  for (const auto& c : cases) {
    Event e;
    e.Type = EventType::Key;
    e.Code = c.code;
    e.Modifiers = c.modifiers;
    EXPECT_EQ(validAutomaticKey(withHotkey, e), c.withHotkey) << c.code << " " << c.modifiers.size();
    EXPECT_EQ(validAutomaticKey(withoutHotkey, e), c.withoutHotkey) << c.code << " " << c.modifiers.size();
  }
}

}  // namespace
}  // namespace kv::input
