/*
 * Answers questions about key names from constant tables: the numeric code of a name, the
 * left-hand key behind a modifier alias, and whether a name is on a list. An alias lookup yields a
 * name that the code table also holds, so its result can go straight into the code lookup. The
 * code table is binary-searched through a sorted copy, while the short lists are scanned. Names
 * are views of string literals, so returned views stay valid for the whole run.
 */
#include "input/keys.h"

#include <algorithm>
#include <array>

namespace kv::input {
namespace {

struct KeyCodeEntry {
  std::string_view name;
  std::int32_t code;
};

// Codes cannot be computed from the names: Digit5 is 23 but Digit6 is 22. The size must equal the
// number of rows, since a spare slot would hold an empty name with code 0, which is also KeyA's
// code.
constexpr std::array<KeyCodeEntry, 101> kKeyCodeEntries{{
    {"KeyA", 0},
    {"KeyS", 1},
    {"KeyD", 2},
    {"KeyF", 3},
    {"KeyH", 4},
    {"KeyG", 5},
    {"KeyZ", 6},
    {"KeyX", 7},
    {"KeyC", 8},
    {"KeyV", 9},
    {"KeyB", 11},
    {"KeyQ", 12},
    {"KeyW", 13},
    {"KeyE", 14},
    {"KeyR", 15},
    {"KeyY", 16},
    {"KeyT", 17},
    {"KeyO", 31},
    {"KeyU", 32},
    {"KeyI", 34},
    {"KeyP", 35},
    {"KeyL", 37},
    {"KeyJ", 38},
    {"KeyK", 40},
    {"KeyN", 45},
    {"KeyM", 46},
    {"Digit1", 18},
    {"Digit2", 19},
    {"Digit3", 20},
    {"Digit4", 21},
    {"Digit5", 23},
    {"Digit6", 22},
    {"Digit7", 26},
    {"Digit8", 28},
    {"Digit9", 25},
    {"Digit0", 29},
    {"Equal", 24},
    {"Minus", 27},
    {"BracketRight", 30},
    {"BracketLeft", 33},
    {"Quote", 39},
    {"Semicolon", 41},
    {"Backslash", 42},
    {"Comma", 43},
    {"Slash", 44},
    {"Period", 47},
    {"Backquote", 50},
    {"IntlBackslash", 10},
    {"Enter", 36},
    {"Tab", 48},
    {"Space", 49},
    {"Backspace", 51},
    {"Escape", 53},
    {"Delete", 117},
    {"MetaRight", 54},
    {"MetaLeft", 55},
    {"ShiftLeft", 56},
    {"CapsLock", 57},
    {"AltLeft", 58},
    {"ControlLeft", 59},
    {"ShiftRight", 60},
    {"AltRight", 61},
    {"ControlRight", 62},
    {"ArrowLeft", 123},
    {"ArrowRight", 124},
    {"ArrowDown", 125},
    {"ArrowUp", 126},
    {"Home", 115},
    {"End", 119},
    {"PageUp", 116},
    {"PageDown", 121},
    {"F1", 122},
    {"F2", 120},
    {"F3", 99},
    {"F4", 118},
    {"F5", 96},
    {"F6", 97},
    {"F7", 98},
    {"F8", 100},
    {"F9", 101},
    {"F10", 109},
    {"F11", 103},
    {"F12", 111},
    {"NumpadDecimal", 65},
    {"NumpadMultiply", 67},
    {"NumpadAdd", 69},
    {"NumLock", 71},
    {"NumpadDivide", 75},
    {"NumpadEnter", 76},
    {"NumpadSubtract", 78},
    {"NumpadEqual", 81},
    {"Numpad0", 82},
    {"Numpad1", 83},
    {"Numpad2", 84},
    {"Numpad3", 85},
    {"Numpad4", 86},
    {"Numpad5", 87},
    {"Numpad6", 88},
    {"Numpad7", 89},
    {"Numpad8", 91},
    {"Numpad9", 92},
}};

// The same entries ordered by name, for binary search.
const std::array<KeyCodeEntry, 101>& byName() {
  // Sorted during the first call and shared by later ones; the language runs this initialization
  // once even with concurrent callers.
  static const auto sorted = [] {
    auto copy = kKeyCodeEntries;
    std::sort(copy.begin(), copy.end(), [](const KeyCodeEntry& a, const KeyCodeEntry& b) { return a.name < b.name; });
    return copy;
  }();
  return sorted;
}

struct ModifierAlias {
  std::string_view alias;
  std::string_view name;
};
constexpr std::array<ModifierAlias, 4> kModifierAliases{{
    {"ctrl", "ControlLeft"},
    {"shift", "ShiftLeft"},
    {"alt", "AltLeft"},
    {"meta", "MetaLeft"},
}};

constexpr std::array<std::string_view, 8> kModifierKeyNameList{
    "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
};

// Space has to be listed because isPrintableKey() rejects it.
constexpr std::array<std::string_view, 26> kAutomaticKeyList{
    "Enter",  "Tab",  "Escape", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Space", "Backspace",
    "Delete", "Home", "End",    "PageUp",  "PageDown",  "F1",        "F2",         "F3",    "F4",
    "F5",     "F6",   "F7",     "F8",      "F9",        "F10",       "F11",        "F12",
};

}  // namespace

std::optional<std::int32_t> KeyCodeTable::operator[](std::string_view name) const {
  const auto& table = byName();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const KeyCodeEntry& e, std::string_view n) { return e.name < n; });
  // A miss can land on a neighbour: "KeyAA" stops at "KeyB" and fails the name comparison. "keya"
  // sorts after the capitalised names and reaches the end, which must be ruled out before the
  // iterator is dereferenced.
  if (it == table.end() || it->name != name) return std::nullopt;
  return it->code;
}

std::optional<std::string_view> ModifierKeyTable::operator[](std::string_view alias) const {
  for (const auto& m : kModifierAliases) {
    if (m.alias == alias) return m.name;
  }
  return std::nullopt;
}

bool KeyNameSet::contains(std::string_view name) const {
  // Generic because the two lists differ in length and therefore in array type.
  const auto has = [name](const auto& names) { return std::find(names.begin(), names.end(), name) != names.end(); };
  return which == Which::ModifierKeyNames ? has(kModifierKeyNameList) : has(kAutomaticKeyList);
}

// The prefix alone decides, without a look at the code table: "KeyQ" and "Digit7" pass, "Comma"
// and "Numpad7" do not.
bool isPrintableKey(std::string_view name) { return name.starts_with("Key") || name.starts_with("Digit"); }

}  // namespace kv::input
