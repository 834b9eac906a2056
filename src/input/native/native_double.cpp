/*
 * Implements the kest_ functions without a window system. Each one appends a Call to a single
 * shared State and takes its result from the Answers kept there, so a test sets answers(), runs
 * the code under test, then reads calls(). Mouse calls also update a tracked pointer and click
 * counter, and reset() starts over.
 */
#include "input/native/native_double.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "input/native/click_counter.h"
#include "input/native/native.h"

namespace kv::input::native_double {
namespace {

struct State {
  Answers answers;
  std::vector<Call> calls;
  ClickCounter clicks;
  double pointerX = 0;
  double pointerY = 0;
  int mouseCalls = 0;
  int keyCalls = 0;
};

State& state() {
  static State s;
  return s;
}

Call& record(Fn fn) {
  Call call;
  call.fn = fn;
  call.at = std::chrono::steady_clock::now();
  // The reference points into the vector, so it holds only until the next record(), which may
  // reallocate.
  return state().calls.emplace_back(std::move(call));
}

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An identifier that is present but empty gives an empty copy, not null.
char* copyOrNull(const std::optional<std::string>& s) { return s ? strdup(s->c_str()) : nullptr; }

}  // namespace

Answers& answers() { return state().answers; }
std::vector<Call>& calls() { return state().calls; }
double pointerX() { return state().pointerX; }
double pointerY() { return state().pointerY; }
// Assigns in place, so references from answers() and calls() stay usable, but references to single
// calls do not.
void reset() { state() = State{}; }

}  // namespace kv::input::native_double

using namespace kv::input::native_double;

extern "C" {

int32_t kest_mouse(int32_t kind, double x, double y, int32_t button, int32_t drag, uint64_t flags) {
  auto& s = state();
  Call& call = record(Fn::Mouse);
  call.kind = kind;
  call.x = x;
  call.y = y;
  call.button = button;
  call.drag = drag;
  call.flags = flags;
  ++s.mouseCalls;
  // The counter has already been raised, so a setting of 0 matches no call, and 2 lets the first
  // call post, fails the second and posts the third. A failed call stays recorded with posted
  // false and changes neither pointer nor click count.
  if (!s.answers.trusted || s.mouseCalls == s.answers.failMouseCall) return 0;
  if (!std::isnan(x) && !std::isnan(y)) {
    s.pointerX = x;
    s.pointerY = y;
  }
  if (kind == 1) {
    // Uses the tracked pointer, updated just above, because x and y may be NaN. Two quick presses
    // of one button at one spot carry 1, then 2.
    call.clickState = s.clicks.press(button, s.pointerX, s.pointerY, secondsNow(), s.answers.doubleClickInterval);
  } else if (kind == 2) {
    call.clickState = s.clicks.clicks();
  }
  call.posted = true;
  return 1;
}

int32_t kest_key(int32_t code, int32_t down, uint64_t flags) {
  auto& s = state();
  Call& call = record(Fn::Key);
  call.code = code;
  call.down = down != 0;
  call.flags = flags;
  ++s.keyCalls;
  // Keys have their own counter, so mouse calls do not shift which key call fails.
  if (!s.answers.trusted || s.keyCalls == s.answers.failKeyCall) return 0;
  call.posted = true;
  return 1;
}

void kest_scroll(int32_t value) { record(Fn::Scroll).value = value; }

// Stores a full copy whatever its length; the pointer must not be null.
void kest_text(const char* utf8) { record(Fn::Text).text = utf8; }

char* kest_foreground(void) {
  record(Fn::Foreground);
  return copyOrNull(state().answers.foreground);
}

char* kest_target(double x, double y) {
  Call& call = record(Fn::Target);
  call.x = x;
  call.y = y;
  const auto& target = state().answers.target;
  // Calling an empty std::function would throw, hence the test. NaN coordinates reach the callback
  // unchanged.
  return target ? copyOrNull(target(x, y)) : nullptr;
}

int32_t kest_input_available(void) {
  record(Fn::InputAvailable);
  return state().answers.trusted ? 1 : 0;
}

int32_t kest_screen_preflight(void) {
  record(Fn::ScreenPreflight);
  return state().answers.preflight ? 1 : 0;
}

int32_t kest_screen_capture_kit(void) {
  record(Fn::ScreenCaptureKit);
  return state().answers.captureStatus;
}

int32_t kest_request_screen_access(void) {
  record(Fn::RequestScreenAccess);
  return state().answers.requestResult;
}

}  // extern "C"
