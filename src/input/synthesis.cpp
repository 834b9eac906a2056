/*
 * Translates events into native mouse, key, text and scroll calls while tracking what is down. The
 * sets change before the native call because modifier flags and the drag value are computed from
 * them at that moment: a ShiftLeft press already carries the shift flag. Release drains the same
 * sets through the same calls, keys first, so the button releases that follow carry no modifier
 * flags.
 */
#include "input/synthesis.h"

#include <cstdlib>
#include <limits>

#include "input/keys.h"
#include "input/native/native.h"

namespace kv::input {
namespace {

constexpr double kCurrentPosition = std::numeric_limits<double>::quiet_NaN();

struct ModifierFlag {
  std::string_view left;
  std::string_view right;
  std::uint64_t flag;
};
constexpr ModifierFlag kModifierFlags[] = {
    {"ShiftLeft", "ShiftRight", kFlagShift},
    {"ControlLeft", "ControlRight", kFlagControl},
    {"AltLeft", "AltRight", kFlagAlternate},
    {"MetaLeft", "MetaRight", kFlagCommand},
};

// Takes ownership of a string from the native layer.
std::string adoptNative(char* s) {
  // The native string is copied and then freed here, so callers own only the copy; null becomes
  // empty text.
  if (!s) return {};
  std::string copy(s);
  std::free(s);
  return copy;
}

}  // namespace

std::uint64_t Synthesizer::modifiers() const {
  std::uint64_t flags = 0;
  for (const auto& m : kModifierFlags) {
    // Both sides share one flag: after ShiftLeft goes up, the flag stays set while ShiftRight is
    // held.
    if (heldKeys.contains(m.left) || heldKeys.contains(m.right)) flags |= m.flag;
  }
  return flags;
}

Status Synthesizer::mouse(EventType kind, MouseButton b, double x, double y) {
  const std::int32_t kindNumber = kind == EventType::Down ? 1 : kind == EventType::Up ? 2 : 0;
  // Button 0 takes precedence over button 2 when both are held; holding only button 1 gives 0, the
  // same as holding nothing.
  const std::int32_t drag = heldButtons.contains(0) ? 1 : heldButtons.contains(2) ? 2 : 0;
  if (kest_mouse(kindNumber, x, y, b, drag, modifiers()) == 0) {
    return Status::failure("mouse unavailable");
  }
  return Status::success();
}

Status Synthesizer::key(std::string_view name, bool down) {
  const auto code = kKeyCodes[name];
  if (!code) return Status::failure("unknown key");
  if (kest_key(*code, down ? 1 : 0, modifiers()) == 0) return Status::failure("key unavailable");
  return Status::success();
}

void Synthesizer::text(std::string_view value) {
  const std::string copy(value);  // NUL-terminated for the native side
  kest_text(copy.c_str());
}

void Synthesizer::scroll(std::int64_t delta) { kest_scroll(static_cast<std::int32_t>(-delta)); }

std::string Synthesizer::foregroundApp() { return adoptNative(kest_foreground()); }

std::string Synthesizer::targetApp(double x, double y) { return adoptNative(kest_target(x, y)); }

Status Synthesizer::apply(const Rect& target, const Event& e) {
  const Point p = targetPoint(target, e.X, e.Y);
  switch (e.Type) {
    case EventType::Down: heldButtons.insert(e.Button); return mouse(EventType::Down, e.Button, p.x, p.y);
    case EventType::Up: heldButtons.erase(e.Button); return mouse(EventType::Up, e.Button, p.x, p.y);
    // Button 0 is a filler here; a button held during the move is reported through the drag value.
    case EventType::Move: return mouse(EventType::Move, 0, p.x, p.y);
    case EventType::KeyDown: heldKeys.insert(e.Code); return key(e.Code, true);
    case EventType::KeyUp: heldKeys.erase(e.Code); return key(e.Code, false);
    case EventType::Scroll: scroll(e.Delta); return Status::success();
    default: return Status::success();
  }
}

void Synthesizer::release() {
  while (!heldKeys.empty()) {
    // Copied because erasing the entry destroys the string that key still needs. Erasing before
    // posting also lets the loop finish when a release fails.
    const std::string name = *heldKeys.begin();
    heldKeys.erase(heldKeys.begin());
    (void)key(name, false);
  }
  while (!heldButtons.empty()) {
    const MouseButton b = *heldButtons.begin();
    heldButtons.erase(heldButtons.begin());
    (void)mouse(EventType::Up, b, kCurrentPosition, kCurrentPosition);
  }
}

}  // namespace kv::input
