/*
 * Drives a synthesizer with single events and checks what reaches the native layer, through a
 * double that logs calls with their time, position and outcome. A test sets the double's answers,
 * or the number of the call that is to fail, then applies an event and reads the log. The policy
 * checks come first; after them come the order, coordinates and pauses of chords, drags, clicks,
 * text and scrolls. The log and answers live outside the fixture, so it resets them around each
 * test. Failure tests also require that no key or button stays recorded as held.
 */
#include "input/automation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "common/utf8.h"
#include "input/native/native_double.h"

namespace kv::input {
namespace {

namespace nd = native_double;
using std::chrono::milliseconds;

// A fraction is scaled by the size less one, so 0.25 gives x = 250 and 1 gives x = 1000, the last
// column inside the target. Other sizes would bring fractional coordinates into the exact
// comparisons below.
constexpr Rect kTarget{0, 0, 1001, 501};  // fractions map to whole thousandths

// A line that fails to decode is reported but does not stop the test, which then goes on with
// whatever is in the event. The failing line is printed to tell the two kinds of failure apart.
Event parsed(const char* line) {
  Event e;
  EXPECT_TRUE(decodeEvent(line, &e)) << line;
  return e;
}

double msBetween(const nd::Call& a, const nd::Call& b) {
  return std::chrono::duration<double, std::milli>(b.at - a.at).count();
}

// Returns copies in call order, so a result stays usable after the log is cleared or reset. Calls
// that the double made fail are included, with `posted` false.
std::vector<nd::Call> callsOf(nd::Fn fn) {
  std::vector<nd::Call> out;
  for (const auto& c : nd::calls()) {
    if (c.fn == fn) out.push_back(c);
  }
  return out;
}

// Pauses are real sleeps: they may run long on a busy machine, never short,
// and never by more than kSlack on two loaded cores.
constexpr double kSlack = 60;

// The time from `from` to `to` lies in [expected, expected + slack).
::testing::AssertionResult pausedFor(const nd::Call& from, const nd::Call& to, double expected, double slack = kSlack) {
  const double ms = msBetween(from, to);
  // The lower bound has no tolerance: a pause even slightly short is a failure, while lateness is
  // accepted up to the slack.
  if (ms >= expected && ms < expected + slack) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ms << " ms, expected " << expected << " to " << expected + slack;
}

// Each test gets its own synthesizer, so held keys and buttons cannot carry over. The double has
// to be reset explicitly, because its log and answers outlive the fixture object.
class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override { nd::reset(); }
  void TearDown() override { nd::reset(); }
  Synthesizer synth;
};

// The star is a wildcard when it is the whole list. Next to another entry it is an ordinary
// string, so {"*", "com.example.a"} refuses "com.example.b" but accepts an application literally
// named "*". An empty name is refused even if the list holds an empty entry, and comparison is
// case-sensitive.
TEST(AllowedApplication, EmptyNeverPassesAndStarStandsAloneOnly) {
  const struct {
    std::vector<std::string> list;
    const char* actual;
    bool allowed;
  } cases[] = {
      {{"*"}, "com.example.a", true},
      {{"*"}, "", false},
      {{""}, "", false},
      {{"com.example.a"}, "com.example.a", true},
      {{"com.example.a"}, "com.example.A", false},
      {{"*", "com.example.a"}, "com.example.a", true},
      {{"*", "com.example.a"}, "com.example.b", false},
      {{"*", "com.example.a"}, "*", true},
      {{"com.example.a", "com.example.b"}, "com.example.b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowedApplication(c.list, c.actual), c.allowed) << c.actual << " in " << c.list.size();
  }
}

TEST_F(AutomationTest, ApplicationCheckAsksForTheFrontmostApplication) {
  // After the reset no application is in front, and the wildcard does not make up for that.
  EXPECT_FALSE(applicationCheck(synth, {"*"}));  // none
  nd::answers().foreground = "com.example.a";
  EXPECT_TRUE(applicationCheck(synth, {"*"}));
  EXPECT_FALSE(applicationCheck(synth, {"com.example.b"}));
}

TEST_F(AutomationTest, PointerTargetCheckLooksAtDestinationAndDragEnd) {
  // The left half belongs to the allowed application.
  nd::answers().target = [](double x, double) -> std::optional<std::string> {
    // A query with NaN coordinates stands for the place where the pointer is now, so it gets an
    // answer of its own.
    if (std::isnan(x)) return "at.pointer";
    return x < 500 ? "allowed.app" : "other.app";
  };
  const std::vector<std::string> apps{"allowed.app"};
  // 0.25 maps to x = 250, in the allowed half, and 0.75 on the next line to x = 750, in the other.
  EXPECT_TRUE(pointerTargetCheck(synth, apps, kTarget, parsed(R"({"type":"move","x":0.25})")));
  EXPECT_FALSE(pointerTargetCheck(synth, apps, kTarget, parsed(R"({"type":"click","x":0.75})")));
  // Clears the log alone; a full reset would also drop the target answer installed above.
  nd::calls().clear();
  EXPECT_FALSE(
      pointerTargetCheck(synth, apps, kTarget, parsed(R"({"type":"drag","x":0.1,"y":0.1,"x2":0.9,"y2":0.1})")));
  auto targets = callsOf(nd::Fn::Target);
  // Both ends of the drag are looked up. The start at x = 100 is allowed, so the refusal comes
  // from the end at x = 900.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1].x, 900);
  // The check asks questions but moves nothing, so a refused event leaves the pointer where it
  // was.
  EXPECT_TRUE(callsOf(nd::Fn::Mouse).empty());

  // A scroll at (0, 0) is judged at the current pointer position.
  nd::calls().clear();
  EXPECT_FALSE(pointerTargetCheck(synth, apps, kTarget, parsed(R"({"type":"scroll"})")));
  targets = callsOf(nd::Fn::Target);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(std::isnan(targets[0].x) && std::isnan(targets[0].y));
  EXPECT_TRUE(pointerTargetCheck(synth, {"at.pointer"}, kTarget, parsed(R"({"type":"scroll"})")));

  // Text and key events carry no position to judge; for them the application check has to do.
  EXPECT_TRUE(needsPointerTargetCheck(parsed(R"({"type":"drag"})")));
  EXPECT_FALSE(needsPointerTargetCheck(parsed(R"({"type":"type"})")));
  EXPECT_FALSE(needsPointerTargetCheck(parsed(R"({"type":"key"})")));
}

TEST_F(AutomationTest, KeyChordPressesModifiersInOrderAndReleasesInReverse) {
  ASSERT_TRUE(
      applyAutomatic(synth, kTarget, parsed(R"({"type":"key","code":"KeyS","modifiers":["meta","shift"]})")).ok());
  const auto keys = callsOf(nd::Fn::Key);
  // Two modifiers and one key, each pressed and released.
  ASSERT_EQ(keys.size(), 6u);
  const struct {
    int code;
    bool down;
    // The flags describe the state after the call: a modifier's press already includes its own
    // flag, and its release already lacks it. So releasing 56 leaves the command flag and
    // releasing 55 leaves 0.
    std::uint64_t flags;
  } expected[] = {
      {55, true, kFlagCommand},
      {56, true, kFlagCommand | kFlagShift},
      {1, true, kFlagCommand | kFlagShift},
      {1, false, kFlagCommand | kFlagShift},
      {56, false, kFlagCommand},
      {55, false, 0},
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].code, expected[i].code) << i;
    EXPECT_EQ(keys[i].down, expected[i].down) << i;
    EXPECT_EQ(keys[i].flags, expected[i].flags) << i;
  }
  // There are 15 ms after each modifier press and 20 ms while the key is down. The gaps between
  // the releases are not checked.
  const double gaps[] = {15, 15, 20};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(pausedFor(keys[i], keys[i + 1], gaps[i])) << i;
  }
  EXPECT_TRUE(synth.heldKeys.empty());
}

TEST_F(AutomationTest, KeyChordWhoseSecondModifierFailsReleasesTheFirst) {
  // Calls are counted from 1, so this is the press of shift, after meta has gone down.
  nd::answers().failKeyCall = 2;
  const Status st =
      applyAutomatic(synth, kTarget, parsed(R"({"type":"key","code":"KeyS","modifiers":["meta","shift"]})"));
  EXPECT_EQ(st.message(), "key unavailable");
  const auto keys = callsOf(nd::Fn::Key);
  // Meta down, shift failed, meta up. KeyS is not tried, and shift gets no release because its
  // press did not go through.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1].code, 56);
  EXPECT_FALSE(keys[1].posted);
  EXPECT_EQ(keys[2].code, 55);
  EXPECT_FALSE(keys[2].down);
  EXPECT_EQ(keys[2].flags, 0u);
  EXPECT_TRUE(synth.heldKeys.empty());
}

// Unlike a modifier, the main key is released even after its own press has failed, and the
// modifiers are released after it.
TEST_F(AutomationTest, KeyWhosePressFailsIsStillReleased) {
  nd::answers().failKeyCall = 2;
  const Status st = applyAutomatic(synth, kTarget, parsed(R"({"type":"key","code":"Tab","modifiers":["shift"]})"));
  EXPECT_EQ(st.message(), "key unavailable");
  const auto keys = callsOf(nd::Fn::Key);
  ASSERT_EQ(keys.size(), 4u);  // shift, tab (failed), tab release, shift release
  EXPECT_EQ(keys[2].code, 48);
  EXPECT_FALSE(keys[2].down);
  EXPECT_TRUE(keys[2].posted);
  EXPECT_TRUE(synth.heldKeys.empty());
}

TEST_F(AutomationTest, DragPostsNineteenMouseEventsOverAbout392Milliseconds) {
  ASSERT_TRUE(
      applyAutomatic(synth, kTarget, parsed(R"({"type":"drag","x":0.1,"y":0.2,"x2":0.5,"y2":0.6,"button":2})")).ok());
  const auto mouse = callsOf(nd::Fn::Mouse);
  // One move to the start, one press, sixteen steps and one release.
  ASSERT_EQ(mouse.size(), 19u);
  EXPECT_EQ(mouse[0].kind, 0);
  EXPECT_EQ(mouse[0].x, 100);
  EXPECT_EQ(mouse[0].y, 100);
  EXPECT_EQ(mouse[1].kind, 1);
  EXPECT_EQ(mouse[1].button, 0);  // a drag always uses the left button
  EXPECT_EQ(mouse[1].drag, 0);
  for (int j = 1; j <= 16; ++j) {
    // Steps start at index 2, after the move and the press. The factor 0.0625 is 1/16, exact in
    // binary; at j = 4 the expected point is (200, 150).
    const auto& step = mouse[static_cast<std::size_t>(1 + j)];
    EXPECT_EQ(step.kind, 0);
    EXPECT_EQ(step.drag, 1) << j;
    EXPECT_DOUBLE_EQ(step.x, 100 + 400 * (j * 0.0625)) << j;
    EXPECT_DOUBLE_EQ(step.y, 100 + 200 * (j * 0.0625)) << j;
  }
  // The sixteenth step lands exactly on the end point, so the release happens there without a
  // further move.
  EXPECT_EQ(mouse[17].x, 500);
  EXPECT_EQ(mouse[17].y, 300);
  EXPECT_EQ(mouse[18].kind, 2);
  EXPECT_EQ(mouse[18].button, 0);
  EXPECT_EQ(mouse[18].x, 500);
  EXPECT_EQ(mouse[18].drag, 0);

  EXPECT_TRUE(pausedFor(mouse[0], mouse[1], 40));
  EXPECT_TRUE(pausedFor(mouse[1], mouse[2], 80));
  for (std::size_t j = 2; j < 17; ++j) EXPECT_TRUE(pausedFor(mouse[j], mouse[j + 1], 12)) << j;
  // The last step is followed by its own 12 ms and then by 80 ms before the release. In total: 40
  // + 80 + 16 * 12 + 80 = 392.
  EXPECT_TRUE(pausedFor(mouse[17], mouse[18], 12 + 80));
  // The sum of nineteen pauses, each of which may run a little long.
  EXPECT_TRUE(pausedFor(mouse[0], mouse[18], 392, 2 * kSlack));
  EXPECT_TRUE(synth.heldButtons.empty());
}

TEST_F(AutomationTest, DragFailingAtItsFifthMoveReleasesTheLeftButtonAtThePointer) {
  nd::answers().failMouseCall = 2 + 5;  // move, press, then the fifth step
  const Status st = applyAutomatic(synth, kTarget, parsed(R"({"type":"drag","x":0.1,"y":0.2,"x2":0.5,"y2":0.6})"));
  EXPECT_EQ(st.message(), "mouse unavailable");
  const auto mouse = callsOf(nd::Fn::Mouse);
  // Seven attempts and one release; the remaining eleven steps are not tried.
  ASSERT_EQ(mouse.size(), 8u);
  EXPECT_FALSE(mouse[6].posted);
  const auto& release = mouse[7];
  EXPECT_EQ(release.kind, 2);
  EXPECT_EQ(release.button, 0);
  // NaN releases the button wherever the pointer is, since the failed step did not bring it to its
  // intended position.
  EXPECT_TRUE(std::isnan(release.x) && std::isnan(release.y));
  EXPECT_EQ(release.drag, 0);
  EXPECT_TRUE(synth.heldButtons.empty());
}

TEST_F(AutomationTest, ClickCountZeroIsOneClickAndThreeIsATripleClick) {
  ASSERT_TRUE(applyAutomatic(synth, kTarget, parsed(R"({"type":"click","x":0.2,"y":0.2,"count":0})")).ok());
  auto mouse = callsOf(nd::Fn::Mouse);
  // A count of 0 is raised to 1, which gives move, press and release.
  ASSERT_EQ(mouse.size(), 3u);
  EXPECT_EQ(mouse[1].clickState, 1);
  EXPECT_EQ(mouse[2].clickState, 1);
  EXPECT_TRUE(pausedFor(mouse[0], mouse[1], 30));
  EXPECT_TRUE(pausedFor(mouse[1], mouse[2], 25));

  nd::reset();
  ASSERT_TRUE(
      applyAutomatic(synth, kTarget, parsed(R"({"type":"click","x":0.2,"y":0.2,"count":3,"button":"right"})")).ok());
  mouse = callsOf(nd::Fn::Mouse);
  // One move and three press and release pairs; the pointer is not moved again between clicks.
  ASSERT_EQ(mouse.size(), 7u);
  for (int i = 0; i < 3; ++i) {
    const auto& press = mouse[static_cast<std::size_t>(1 + 2 * i)];
    const auto& release = mouse[static_cast<std::size_t>(2 + 2 * i)];
    EXPECT_EQ(press.kind, 1);
    EXPECT_EQ(press.button, 2);
    EXPECT_EQ(press.x, 200);
    // The click state grows with each pair, 1, 2, 3, and a release carries the same number as its
    // press.
    EXPECT_EQ(press.clickState, i + 1);
    EXPECT_EQ(release.kind, 2);
    EXPECT_EQ(release.clickState, i + 1);
    EXPECT_TRUE(pausedFor(press, release, 25)) << i;
    if (i > 0) {
      // Index 2 * i is the release of the previous click: for i = 1 that is mouse[2], followed by
      // the press at mouse[3].
      EXPECT_TRUE(pausedFor(mouse[static_cast<std::size_t>(2 * i)], press, 60)) << i;
    }
  }
  EXPECT_TRUE(synth.heldButtons.empty());
}

// A mouse call that fails ends the event there and leaves no button held:
// a drag whose press fails posts no release, and a click whose release
// fails forgets its button.
TEST_F(AutomationTest, AFailedPressOrReleaseEndsTheEventWithNothingHeld) {
  const struct {
    const char* event;
    int failMouseCall;
    // Counts the logged mouse calls, the failed one included.
    std::size_t posted;
  } cases[] = {
      {R"({"type":"drag","x2":0.5})", 2, 2u},    // move, press (failed)
      {R"({"type":"click","count":2})", 3, 3u},  // move, press, release (failed)
  };
  for (const auto& c : cases) {
    nd::reset();
    // A separate synthesizer for each case keeps a button left held by one from affecting the
    // next.
    Synthesizer fresh;
    nd::answers().failMouseCall = c.failMouseCall;
    EXPECT_FALSE(applyAutomatic(fresh, kTarget, parsed(c.event)).ok()) << c.event;
    EXPECT_EQ(callsOf(nd::Fn::Mouse).size(), c.posted) << c.event;
    EXPECT_TRUE(fresh.heldButtons.empty()) << c.event;
  }
}

TEST_F(AutomationTest, TypeSplitsTextIntoChunksOfHundredCodePoints) {
  std::string text;
  // Mixes characters of four, two and one bytes. The first hundred take 34 * 4 + 33 * 2 + 33 = 235
  // bytes, so a split by bytes would give other sizes or cut a character.
  for (int i = 0; i < 250; ++i) text += (i % 3 == 0) ? "\xF0\x9F\x98\x80" : (i % 3 == 1) ? "\xC3\xA9" : "a";
  Event e;
  e.Type = EventType::Type;
  e.Text = text;
  ASSERT_TRUE(applyAutomatic(synth, kTarget, e).ok());
  const auto texts = callsOf(nd::Fn::Text);
  ASSERT_EQ(texts.size(), 3u);
  const std::size_t sizes[] = {100, 100, 50};
  std::string joined;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(utf8::codePoints(texts[i].text), sizes[i]);
    joined += texts[i].text;
  }
  // Nothing is lost, repeated or reordered at the chunk borders.
  EXPECT_EQ(joined, text);
  EXPECT_TRUE(pausedFor(texts[0], texts[1], 20));
  EXPECT_TRUE(pausedFor(texts[1], texts[2], 20));
  EXPECT_TRUE(callsOf(nd::Fn::Mouse).empty());
}

TEST_F(AutomationTest, ScrollMovesFirstUnlessAtTheOrigin) {
  ASSERT_TRUE(applyAutomatic(synth, kTarget, parsed(R"({"type":"scroll","delta":-40})")).ok());
  // Without a position the event scrolls where the pointer is, so no mouse move comes first.
  ASSERT_EQ(nd::calls().size(), 1u);
  EXPECT_EQ(nd::calls()[0].fn, nd::Fn::Scroll);
  // The sign is turned round on the way to the native call: -40 becomes 40, and 40 becomes -40
  // below.
  EXPECT_EQ(nd::calls()[0].value, 40);

  nd::reset();
  ASSERT_TRUE(applyAutomatic(synth, kTarget, parsed(R"({"type":"scroll","delta":40,"x":0.5})")).ok());
  const auto& calls = nd::calls();
  // One non-zero coordinate is enough to cause the move: x is 0.5 while y keeps its default.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fn, nd::Fn::Mouse);
  EXPECT_EQ(calls[0].x, 500);
  EXPECT_EQ(calls[1].value, -40);
  EXPECT_TRUE(pausedFor(calls[0], calls[1], 30));
}

TEST_F(AutomationTest, MoveIsADirectMove) {
  ASSERT_TRUE(applyAutomatic(synth, kTarget, parsed(R"({"type":"move","x":1,"y":1})")).ok());
  const auto mouse = callsOf(nd::Fn::Mouse);
  // A plain move jumps to its destination in one call, without the intermediate steps of a drag.
  ASSERT_EQ(mouse.size(), 1u);
  EXPECT_EQ(mouse[0].x, 1000);
  EXPECT_EQ(mouse[0].y, 500);
}

}  // namespace
}  // namespace kv::input
