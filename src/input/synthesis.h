#pragma once

// Single input steps on top of the native layer, and the record of what the
// program holds down. Every key and button the program presses is entered in
// `heldKeys` / `heldButtons` before its press is posted and removed before
// its release is posted, so that `release` can let go of everything at the
// end of a run and modifier flags always match what is held.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/status.h"
#include "input/event.h"
#include "input/target.h"

namespace kv::input {

// Modifier flag masks carried by every posted mouse and key event.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

class Synthesizer {
 public:
  std::set<std::string, std::less<>> heldKeys;
  std::set<MouseButton> heldButtons;

  // The flags of the modifier keys in `heldKeys`.
  std::uint64_t modifiers() const;

  // EventType::Down presses, EventType::Up releases, anything else moves.
  // NaN in x or y means the current pointer position.
  Status mouse(EventType kind, MouseButton b, double x, double y);
  Status key(std::string_view name, bool down);
  void text(std::string_view value);
  // Scrolls by `delta` pixels; the wheel value posted is -delta.
  void scroll(std::int64_t delta);

  // Application identifiers; empty when there is none or it cannot be told.
  std::string foregroundApp();
  std::string targetApp(double x, double y);

  // Performs one direct-mode event.
  Status apply(const Rect& target, const Event& e);

  // Releases every held key, then every held button (at the current pointer
  // position), ignoring failures. Leaves both sets empty.
  void release();
};

}  // namespace kv::input
