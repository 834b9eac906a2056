/*
 * Decides by mode whether a decoded event is acceptable. Both modes first require a position
 * inside the unit square, even for key events. Automation then admits only types on its action
 * list and checks the fields that type uses, while direct mode admits single steps and requires
 * the drag end, count and modifiers to be unset. No state is kept, so each event is judged alone.
 */
#include "input/validation.h"

#include <algorithm>
#include <cmath>

#include "common/utf8.h"
#include "input/keys.h"

namespace kv::input {
namespace {

constexpr std::int64_t kMaxScrollDelta = 600;
constexpr std::size_t kMaxTypedCodePoints = 1000;
constexpr std::size_t kMaxModifiers = 3;

bool listed(const std::vector<std::string>& list, std::string_view entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

bool pressable(MouseButton b) { return b >= 0 && b <= 2; }

bool scrollInRange(std::int64_t delta) { return delta >= -kMaxScrollDelta && delta <= kMaxScrollDelta; }

bool typable(const std::string& text) {
  // The explicit length 3 keeps the NUL in the set. Text reaches the native layer as a
  // NUL-terminated string, so an inner NUL would cut it short.
  if (text.empty() || text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return false;
  }
  // Counts code points, not bytes: 1000 letters of two bytes each still pass.
  return kv::utf8::codePoints(text) <= kMaxTypedCodePoints;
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
  // A modifier may only accompany another key through the modifier list, not be the key itself.
  if (kModifierKeyNames.contains(e.Code) || e.Code == "CapsLock" || e.Code.starts_with("Numpad") ||
      e.Code == "NumLock") {
    return false;
  }
  const bool printable = isPrintableKey(e.Code);
  // Without modifiers a printable key is refused, even if it is among the automatic keys.
  if (e.Modifiers.empty()) return !printable && kAutomaticKeys.contains(e.Code);

  // A combination needs "hotkey" on the action list as well as the key event's own entry.
  if (!listed(actions, "hotkey") || e.Modifiers.size() > kMaxModifiers) return false;
  if (!printable && !kAutomaticKeys.contains(e.Code)) return false;
  for (std::size_t i = 0; i < e.Modifiers.size(); ++i) {
    const std::string& alias = e.Modifiers[i];
    if (!kModifierKeys[alias]) return false;
    // Searches only the entries before i, so a repeated alias is caught at its second place: at i
    // = 1, {"shift", "shift"} finds index 0.
    if (std::find(e.Modifiers.begin(), e.Modifiers.begin() + static_cast<std::ptrdiff_t>(i), alias) !=
        e.Modifiers.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  if (e.Modifiers.size() >= 2) return true;
  // Shift alone with a printable key is refused; shift with another permitted key, or together
  // with a second modifier, passes.
  return !(e.Modifiers.front() == "shift" && printable);
}

}  // namespace kv::input
