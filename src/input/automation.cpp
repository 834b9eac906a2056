/*
 * Decides whether an event may act on the listed applications, and plays automation events as
 * timed native steps through a Synthesizer. The checks and the playing are separate:
 * applyAutomatic does no checking itself, so the caller has to run the checks first. While keys
 * and buttons are down they are recorded in the synthesizer's heldKeys and heldButtons. The pauses
 * block the calling thread.
 */
#include "input/automation.h"

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "common/scope_exit.h"
#include "common/utf8.h"
#include "input/keys.h"

namespace kv::input {
namespace {

using std::chrono::milliseconds;

// Stands for "wherever the pointer is now" in calls to the synthesizer. NaN cannot collide with a
// real coordinate, but it also never compares equal to itself.
constexpr double kCurrentPosition = std::numeric_limits<double>::quiet_NaN();

// Pauses between the steps of an event, so that applications see the
// sequence the way a person would produce it.
constexpr milliseconds kAfterModifierPress{15};
constexpr milliseconds kKeyHold{20};
constexpr milliseconds kDragAfterMove{40};
constexpr milliseconds kDragAfterPress{80};
constexpr milliseconds kDragStep{12};
constexpr milliseconds kDragBeforeRelease{80};
constexpr milliseconds kBetweenTextChunks{20};
constexpr milliseconds kClickAfterMove{30};
constexpr milliseconds kClickHold{25};
constexpr milliseconds kBetweenClicks{60};
constexpr milliseconds kScrollAfterMove{30};

constexpr int kDragSteps = 16;
// Must change together with kDragSteps: 16 x 0.0625 is exactly 1, so the last step of a drag lands
// at its end.
constexpr double kDragStepFraction = 0.0625;  // 1 / kDragSteps, exact in binary
constexpr std::size_t kTextChunkCodePoints = 100;

void pause(milliseconds d) { std::this_thread::sleep_for(d); }

// Presses the modifiers in order, taps the main key, then lets the modifiers go in reverse order.
Status keyChord(Synthesizer& synth, const Event& e) {
  std::vector<std::string> pressed;
  // Declared after pressed, so it runs while that vector still exists. It covers the early return
  // too: if the second modifier fails, the first is still released.
  ScopeExit releaseModifiers([&] {
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
      synth.heldKeys.erase(*it);
      (void)synth.key(*it, false);
    }
  });
  for (const std::string& alias : e.Modifiers) {
    const std::string name(kModifierKeys[alias].value_or(""));
    // Recorded before the press is sent and taken back if it fails. Only names that were pressed
    // reach the release list.
    synth.heldKeys.insert(name);
    Status st = synth.key(name, true);
    if (!st.ok()) {
      synth.heldKeys.erase(name);
      return st;
    }
    pressed.push_back(name);
    pause(kAfterModifierPress);
  }
  synth.heldKeys.insert(e.Code);
  Status press = synth.key(e.Code, true);
  pause(kKeyHold);
  // Sent even when the press failed; the press error is then the one reported.
  Status unpress = synth.key(e.Code, false);
  synth.heldKeys.erase(e.Code);
  return press.ok() ? unpress : press;
}

// Takes at least 40 + 80 + 16 x 12 + 80 = 392 ms. Any failed step ends the drag early.
Status drag(Synthesizer& synth, Point from, Point to) {
  if (Status st = synth.mouse(EventType::Move, 0, from.x, from.y); !st.ok()) return st;
  pause(kDragAfterMove);
  if (Status st = synth.mouse(EventType::Down, 0, from.x, from.y); !st.ok()) return st;
  synth.heldButtons.insert(0);
  // Set up only once the button is down. If a move fails, it releases the button where the pointer
  // happens to be, since the end point was not reached.
  ScopeExit letGo([&] {
    if (synth.heldButtons.erase(0) > 0) (void)synth.mouse(EventType::Up, 0, kCurrentPosition, kCurrentPosition);
  });
  pause(kDragAfterPress);
  for (int j = 1; j <= kDragSteps; ++j) {
    const double f = j * kDragStepFraction;
    const Point step{from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f};
    if (Status st = synth.mouse(EventType::Move, 0, step.x, step.y); !st.ok()) return st;
    pause(kDragStep);
  }
  pause(kDragBeforeRelease);
  // Clearing the record first makes letGo do nothing, so a second Up is not sent.
  synth.heldButtons.erase(0);
  return synth.mouse(EventType::Up, 0, to.x, to.y);
}

// Splits the text into chunks of at most kTextChunkCodePoints code points.
std::vector<std::string_view> textChunks(std::string_view text) {
  std::vector<std::string_view> chunks;
  std::size_t start = 0;
  std::size_t codePoints = 0;
  // next() steps over whole sequences, so a chunk boundary cannot fall inside a character. 250
  // code points give chunks of 100, 100 and 50; empty text gives none.
  for (std::size_t i = 0; i < text.size(); utf8::next(text, &i)) {
    if (codePoints == kTextChunkCodePoints) {
      chunks.push_back(text.substr(start, i - start));
      start = i;
      codePoints = 0;
    }
    ++codePoints;
  }
  if (start < text.size()) chunks.push_back(text.substr(start));
  return chunks;
}

void typeText(Synthesizer& synth, std::string_view text) {
  const auto chunks = textChunks(text);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) pause(kBetweenTextChunks);
    synth.text(chunks[i]);
  }
}

Status click(Synthesizer& synth, Point p, MouseButton b, std::int64_t count) {
  if (Status st = synth.mouse(EventType::Move, 0, p.x, p.y); !st.ok()) return st;
  pause(kClickAfterMove);
  // An event without a count has 0 here and still clicks once. Three clicks sleep 30 + 3 x 25 + 2
  // x 60 = 225 ms.
  const std::int64_t clicks = count < 1 ? 1 : count;
  for (std::int64_t i = 0; i < clicks; ++i) {
    if (i > 0) pause(kBetweenClicks);
    if (Status st = synth.mouse(EventType::Down, b, p.x, p.y); !st.ok()) return st;
    synth.heldButtons.insert(b);
    pause(kClickHold);
    Status st = synth.mouse(EventType::Up, b, p.x, p.y);
    synth.heldButtons.erase(b);
    if (!st.ok()) return st;
  }
  return Status::success();
}

Status scrollAt(Synthesizer& synth, const Event& e, Point p) {
  // Tests the event's own coordinates, not p, which has already been mapped onto the target. This
  // must agree with scrollsAtPointer, or the application checked would not be the one scrolled.
  if (e.X != 0 || e.Y != 0) {
    if (Status st = synth.mouse(EventType::Move, 0, p.x, p.y); !st.ok()) return st;
    pause(kScrollAfterMove);
  }
  synth.scroll(e.Delta);
  return Status::success();
}

bool scrollsAtPointer(const Event& e) { return e.Type == EventType::Scroll && e.X == 0 && e.Y == 0; }

}  // namespace

bool allowedApplication(const std::vector<std::string>& applications, std::string_view actual) {
  // Comes before the wildcard, so even "*" does not admit an unidentified application. In a longer
  // list "*" is an ordinary entry, and an empty list admits nothing.
  if (actual.empty()) return false;
  if (applications.size() == 1 && applications.front() == "*") return true;
  for (const std::string& entry : applications) {
    if (entry == actual) return true;
  }
  return false;
}

bool applicationCheck(Synthesizer& synth, const std::vector<std::string>& applications) {
  return allowedApplication(applications, synth.foregroundApp());
}

bool needsPointerTargetCheck(const Event& e) {
  return e.Type == EventType::Move || e.Type == EventType::Click || e.Type == EventType::Scroll ||
         e.Type == EventType::Drag;
}

bool pointerTargetCheck(Synthesizer& synth, const std::vector<std::string>& applications, const Rect& target,
                        const Event& e) {
  const Point p = scrollsAtPointer(e) ? Point{kCurrentPosition, kCurrentPosition} : targetPoint(target, e.X, e.Y);
  if (!allowedApplication(applications, synth.targetApp(p.x, p.y))) return false;
  // The first point was the start of the drag; its end must pass as well.
  if (e.Type != EventType::Drag) return true;
  const Point end = targetPoint(target, e.X2, e.Y2);
  return allowedApplication(applications, synth.targetApp(end.x, end.y));
}

Status applyAutomatic(Synthesizer& synth, const Rect& target, const Event& e) {
  const Point p = targetPoint(target, e.X, e.Y);
  switch (e.Type) {
    case EventType::Key: return keyChord(synth, e);
    case EventType::Drag: return drag(synth, p, targetPoint(target, e.X2, e.Y2));
    case EventType::Type: typeText(synth, e.Text); return Status::success();
    case EventType::Click: return click(synth, p, e.Button, e.Count);
    case EventType::Scroll: return scrollAt(synth, e, p);
    // Move and the single press and release events need no timed sequence and go straight to the
    // synthesizer.
    default: return synth.apply(target, e);
  }
}

}  // namespace kv::input
