#pragma once

// A recording stand-in for the native layer, linked instead of a window
// system: every native call is appended to `calls()` with its arguments, and
// `answers()` decides what the calls report. Single-threaded, like the
// program.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::input::native_double {

enum class Fn {
  Mouse,
  Key,
  Scroll,
  Text,
  Foreground,
  Target,
  InputAvailable,
  ScreenPreflight,
  ScreenCaptureKit,
  RequestScreenAccess,
};

struct Call {
  Fn fn = Fn::Mouse;
  std::chrono::steady_clock::time_point at;
  // Mouse: kind, position as given (NaN = current), button, drag state,
  // click state carried (presses and releases only, else 0). Target: x, y.
  std::int32_t kind = 0;
  double x = 0;
  double y = 0;
  std::int32_t button = 0;
  std::int32_t drag = 0;
  std::int32_t clickState = 0;
  // Mouse and Key.
  std::uint64_t flags = 0;
  bool posted = false;
  // Key.
  std::int32_t code = 0;
  bool down = false;
  // Scroll.
  std::int32_t value = 0;
  // Text.
  std::string text;
};

struct Answers {
  bool trusted = true;  // kest_input_available, and whether mouse/key post
  std::optional<std::string> foreground;
  // Identifier at a point (NaN: the current pointer position); none when unset.
  std::function<std::optional<std::string>(double x, double y)> target;
  bool preflight = true;
  std::int32_t captureStatus = 1;
  std::int32_t requestResult = 1;
  double doubleClickInterval = 0.5;  // seconds
  // 1-based index among kest_mouse / kest_key calls that fails (0: none).
  int failMouseCall = 0;
  int failKeyCall = 0;
};

Answers& answers();
std::vector<Call>& calls();

// Current pointer position as the double tracks it.
double pointerX();
double pointerY();

// Forgets the calls, the answers, the pointer and the click state.
void reset();

}  // namespace kv::input::native_double
