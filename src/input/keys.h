#pragma once

// The key tables: key names are the W3C UI Events "code" values, mapped to
// the macOS virtual key codes that the native layer posts. Built once, never
// changed.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kv::input {

// The virtual key code of a key name (exact, case-sensitive), if it has one.
std::optional<std::int32_t> keyCode(std::string_view name);

// Every (name, code) pair, for tools that translate the codes further.
struct KeyCodeEntry {
  std::string_view name;
  std::int32_t code;
};
std::span<const KeyCodeEntry> keyCodes();

// "ctrl", "shift", "alt", "meta" to the left modifier key name.
std::optional<std::string_view> modifierKey(std::string_view alias);

bool isModifierKeyName(std::string_view name);

// The non-printable keys that automation may press.
bool isAutomaticKey(std::string_view name);

// A key that types a character: a letter or a digit.
bool isPrintableKey(std::string_view name);

}  // namespace kv::input
