#include "input/validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "common/utf8.h"
#include "input/keys.h"

namespace kv::input {
namespace {

constexpr std::int64_t kScrollDeltaMax = 600;
constexpr std::size_t kTypedCodePointsMax = 1000;
constexpr std::size_t kModifiersMax = 3;

bool listed(const std::vector<std::string>& list, std::string_view entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

bool pressable(MouseButton b) { return b >= 0 && b <= 2; }

bool scrollInRange(std::int64_t delta) { return delta >= -kScrollDeltaMax && delta <= kScrollDeltaMax; }

// Characters that some applications take as keys rather than text: the C0
// controls but TAB, DEL, the C1 controls, the line and paragraph separators
// and the bidirectional embeddings, overrides and isolates. Keys come as
// "key" events, where the key rule judges them.
bool actsAsKey(char32_t cp) {
  return (cp < 0x20 && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

bool typable(std::string_view text) {
  if (text.empty()) return false;
  std::size_t codePoints = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (actsAsKey(utf8::next(text, &i)) || ++codePoints > kTypedCodePointsMax) return false;
  }
  return true;
}

// Chords that act on the whole system rather than on the frontmost
// application: the system search and input source, switching applications
// and windows, force quit, lock screen and log out, screenshots, Spaces,
// Mission Control, Launchpad and the desktop. The system search, for one,
// takes typed text without changing the frontmost application, so the
// application check cannot stop what follows. A chord also matches with
// more modifiers held (meta+shift+Space still opens a search).
struct SystemChord {
  std::string_view code;
  std::array<std::string_view, 2> modifiers;  // aliases; empty ones unused
};

constexpr std::array<SystemChord, 18> kSystemChords{{
    {"Space", {"meta"}},
    {"Space", {"ctrl"}},
    {"Tab", {"meta"}},
    {"Backquote", {"meta"}},
    {"Escape", {"alt", "meta"}},
    {"KeyQ", {"ctrl", "meta"}},
    {"KeyQ", {"shift", "meta"}},
    {"Digit3", {"shift", "meta"}},
    {"Digit4", {"shift", "meta"}},
    {"Digit5", {"shift", "meta"}},
    {"ArrowLeft", {"ctrl"}},
    {"ArrowRight", {"ctrl"}},
    {"ArrowUp", {"ctrl"}},
    {"ArrowDown", {"ctrl"}},
    {"F3", {}},
    {"F4", {}},
    {"F11", {}},
    {"F12", {}},
}};

bool actsOnTheSystem(const Event& e) {
  return std::any_of(kSystemChords.begin(), kSystemChords.end(), [&e](const SystemChord& chord) {
    return chord.code == e.Code &&
           std::all_of(chord.modifiers.begin(), chord.modifiers.end(),
                       [&e](std::string_view m) { return m.empty() || listed(e.Modifiers, m); });
  });
}

bool validAutomatic(const std::vector<std::string>& actions, const Event& e) {
  if (!listed(actions, eventTypeName(e.Type))) return false;
  switch (e.Type) {
    case EventType::Key: return validAutomaticKey(actions, e);
    // The end must differ from the start, though one axis is enough.
    case EventType::Drag: return unit(e.X2) && unit(e.Y2) && (e.X2 != e.X || e.Y2 != e.Y);
    case EventType::Move: return true;
    case EventType::Type: return typable(e.Text);
    case EventType::Click: return pressable(e.Button) && e.Count >= 0 && e.Count <= 3;
    case EventType::Scroll: return scrollInRange(e.Delta);
    default: return false;
  }
}

bool validDirect(const Event& e) {
  if (e.X2 != 0 || e.Y2 != 0 || e.Count != 0 || !e.Modifiers.empty()) return false;
  switch (e.Type) {
    case EventType::Up:
    case EventType::Down: return pressable(e.Button);
    case EventType::Move: return true;
    case EventType::KeyUp:
    case EventType::KeyDown: return kKeyCodes[e.Code].has_value();
    case EventType::Scroll: return scrollInRange(e.Delta);
    default: return false;
  }
}

}  // namespace

bool unit(double fraction) { return std::isfinite(fraction) && fraction >= 0 && fraction <= 1; }

bool valid(bool automation, const std::vector<std::string>& actions, const Event& e) {
  if (!unit(e.X) || !unit(e.Y)) return false;
  return automation ? validAutomatic(actions, e) : validDirect(e);
}

bool validAutomaticKey(const std::vector<std::string>& actions, const Event& e) {
  if (!kKeyCodes[e.Code]) return false;
  if (kModifierKeyNames.contains(e.Code) || e.Code == "CapsLock" || e.Code.starts_with("Numpad") ||
      e.Code == "NumLock") {
    return false;
  }
  if (actsOnTheSystem(e)) return false;
  const bool printable = isPrintableKey(e.Code);
  if (e.Modifiers.empty()) return !printable && kAutomaticKeys.contains(e.Code);

  if (!listed(actions, "hotkey") || e.Modifiers.size() > kModifiersMax) return false;
  if (!printable && !kAutomaticKeys.contains(e.Code)) return false;
  for (std::size_t i = 0; i < e.Modifiers.size(); ++i) {
    const std::string& alias = e.Modifiers[i];
    if (!kModifierKeys[alias]) return false;
    if (std::find(e.Modifiers.begin(), e.Modifiers.begin() + static_cast<std::ptrdiff_t>(i), alias) !=
        e.Modifiers.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  if (e.Modifiers.size() >= 2) return true;
  return !(e.Modifiers.front() == "shift" && printable);
}

}  // namespace kv::input
