#pragma once

// The key tables: key names are the W3C UI Events "code" values, mapped to
// the macOS virtual key codes that the native layer posts. Fixed at compile
// time; lookups are exact and case-sensitive.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::input {

// kKeyCodes[name]: the virtual key code of one of the 101 key names.
struct KeyCodeTable {
  std::optional<std::int32_t> operator[](std::string_view name) const;
};
inline constexpr KeyCodeTable kKeyCodes{};

// kModifierKeys[alias]: "ctrl", "shift", "alt", "meta" to the left modifier key.
struct ModifierKeyTable {
  std::optional<std::string_view> operator[](std::string_view alias) const;
};
inline constexpr ModifierKeyTable kModifierKeys{};

// The eight modifier key names, and the 26 keys automation may press
// without being printable.
struct KeyNameSet {
  enum class Which { ModifierKeyNames, AutomaticKeys };
  Which which;
  bool contains(std::string_view name) const;
};
inline constexpr KeyNameSet kModifierKeyNames{KeyNameSet::Which::ModifierKeyNames};
inline constexpr KeyNameSet kAutomaticKeys{KeyNameSet::Which::AutomaticKeys};

// A key that types a character: a letter or a digit.
bool isPrintableKey(std::string_view name);

}  // namespace kv::input
