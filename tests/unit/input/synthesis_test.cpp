/*
 * Checks how decoded input events turn into posted native mouse, key and scroll calls, and which
 * buttons and keys count as held afterwards. A JSON line is decoded into an event and applied to
 * one synthesizer per test, which posts into a recording double instead of the system. The tests
 * then read the recorded calls in order and compare position, button, drag state and modifier
 * flags. Recorded calls and canned answers live in state shared by the whole process, so each test
 * has to start from a reset double.
 */
#include "input/synthesis.h"

#include <gtest/gtest.h>

#include <cmath>

#include "input/native/native_double.h"

namespace kv::input {
namespace {

namespace nd = native_double;

class SynthesisTest : public ::testing::Test {
 protected:
  void SetUp() override { nd::reset(); }
  void TearDown() override { nd::reset(); }

  // Decoding is only an expectation, so a line that fails to decode marks the test failed, yet
  // whatever is in the event is still applied.
  Status run(const char* line) {
    Event e;
    EXPECT_TRUE(decodeEvent(line, &e)) << line;
    return synth.apply(kTarget, e);
  }

  // Origin (100, 50), size 1920 by 1080. The last pixel is origin plus size minus one: 100 + 1919
  // = 2019 and 50 + 1079 = 1129.
  static constexpr Rect kTarget{100, 50, 1920, 1080};
  Synthesizer synth;
};

TEST_F(SynthesisTest, TargetPointMapsFractionsOntoFirstAndLastPixel) {
  EXPECT_EQ(targetPoint(kTarget, 0, 0).x, 100);
  EXPECT_EQ(targetPoint(kTarget, 0, 0).y, 50);
  EXPECT_EQ(targetPoint(kTarget, 1, 1).x, 2019);
  EXPECT_EQ(targetPoint(kTarget, 1, 1).y, 1129);
}

TEST_F(SynthesisTest, DirectEventsPostAtTheTargetPoint) {
  ASSERT_TRUE(run(R"({"type":"move","x":0.5,"y":1})").ok());
  ASSERT_TRUE(run(R"({"type":"down","button":"right","x":0,"y":0})").ok());
  ASSERT_TRUE(run(R"({"type":"move","x":1,"y":1})").ok());
  ASSERT_TRUE(run(R"({"type":"up","button":2,"x":1,"y":1})").ok());
  ASSERT_TRUE(run(R"({"type":"scroll","delta":120,"x":0.3})").ok());

  const auto& calls = nd::calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].kind, 0);
  // Not rounded to a whole pixel: 100 + 959.5 gives 1059.5.
  EXPECT_EQ(calls[0].x, 100 + 0.5 * 1919);
  EXPECT_EQ(calls[0].y, 1129);
  EXPECT_EQ(calls[0].drag, 0);
  EXPECT_EQ(calls[1].kind, 1);
  EXPECT_EQ(calls[1].button, 2);
  EXPECT_EQ(calls[1].drag, 2);  // the right button is entered before its press
  EXPECT_EQ(calls[2].drag, 2);
  EXPECT_EQ(calls[3].kind, 2);
  EXPECT_EQ(calls[3].drag, 0);  // and removed before its release
  EXPECT_EQ(calls[4].fn, nd::Fn::Scroll);
  // The sign flips between the event's delta and the posted value.
  EXPECT_EQ(calls[4].value, -120);  // the pointer does not move for a scroll
  EXPECT_TRUE(synth.heldButtons.empty());
}

TEST_F(SynthesisTest, DragStatePrefersTheLeftButtonAndIgnoresTheMiddle) {
  // Setting the held buttons directly isolates the drag choice: middle alone gives 0, right gives
  // 2 even beside middle, and left gives 1 even beside right.
  synth.heldButtons = {1};
  ASSERT_TRUE(synth.mouse(EventType::Move, 0, 1, 1).ok());
  synth.heldButtons = {1, 2};
  ASSERT_TRUE(synth.mouse(EventType::Move, 0, 1, 1).ok());
  synth.heldButtons = {0, 2};
  ASSERT_TRUE(synth.mouse(EventType::Move, 0, 1, 1).ok());
  const auto& calls = nd::calls();
  EXPECT_EQ(calls[0].drag, 0);
  EXPECT_EQ(calls[1].drag, 2);
  EXPECT_EQ(calls[2].drag, 1);
}

TEST_F(SynthesisTest, ModifierFlagsFollowHeldKeys) {
  ASSERT_TRUE(run(R"({"type":"keyDown","code":"MetaLeft"})").ok());
  ASSERT_TRUE(run(R"({"type":"down"})").ok());
  ASSERT_TRUE(run(R"({"type":"up"})").ok());
  ASSERT_TRUE(run(R"({"type":"keyUp","code":"MetaLeft"})").ok());
  ASSERT_TRUE(run(R"({"type":"down"})").ok());
  const auto& calls = nd::calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].code, 55);
  EXPECT_EQ(calls[0].flags, kFlagCommand);  // a modifier carries its own flag on its press
  EXPECT_EQ(calls[1].flags, kFlagCommand);
  EXPECT_EQ(calls[3].flags, 0u);  // and none on its release
  EXPECT_EQ(calls[4].flags, 0u);

  // Both Shift keys collapse into one flag, while CapsLock and KeyA add none. No Meta key is held,
  // so the command flag must be absent.
  synth.heldKeys = {"ShiftLeft", "ShiftRight", "CapsLock", "ControlRight", "AltRight", "KeyA"};
  EXPECT_EQ(synth.modifiers(), kFlagShift | kFlagControl | kFlagAlternate);
}

TEST_F(SynthesisTest, FailuresNameTheStepAndLeaveTheHeldSetChanged) {
  // Makes the native layer refuse every post that follows. The failed press still enters the held
  // set, so a later release covers it.
  nd::answers().trusted = false;
  EXPECT_EQ(run(R"({"type":"down","button":1})").message(), "mouse unavailable");
  EXPECT_EQ(run(R"({"type":"keyDown","code":"KeyQ"})").message(), "key unavailable");
  EXPECT_EQ(synth.key("NoSuchKey", true).message(), "unknown key");
  EXPECT_TRUE(synth.heldButtons.contains(1));
  EXPECT_TRUE(synth.heldKeys.contains("KeyQ"));
}

TEST_F(SynthesisTest, ReleaseLetsGoOfKeysThenButtonsAtThePointer) {
  ASSERT_TRUE(run(R"({"type":"keyDown","code":"KeyA"})").ok());
  ASSERT_TRUE(run(R"({"type":"keyDown","code":"ShiftLeft"})").ok());
  ASSERT_TRUE(run(R"({"type":"down","button":2,"x":0.5,"y":0.5})").ok());
  // Drops the three presses so that the indexes below count only what release posts.
  nd::calls().clear();

  synth.release();

  EXPECT_TRUE(synth.heldKeys.empty());
  EXPECT_TRUE(synth.heldButtons.empty());
  const auto& calls = nd::calls();
  ASSERT_EQ(calls.size(), 3u);
  // The two keys may be let go in either order, so the checks avoid tying a code to an index and
  // only demand two different ones.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].fn, nd::Fn::Key);
    EXPECT_FALSE(calls[i].down);
  }
  EXPECT_NE(calls[0].code, calls[1].code);
  // Shift's release, whenever it comes, is posted after Shift left the set.
  for (int i = 0; i < 2; ++i) {
    if (calls[i].code == 56) {
      EXPECT_EQ(calls[i].flags, 0u);
    }
  }
  EXPECT_EQ(calls[2].fn, nd::Fn::Mouse);
  EXPECT_EQ(calls[2].kind, 2);
  EXPECT_EQ(calls[2].button, 2);
  // NaN coordinates stand for the current pointer position, so the button goes up there and not at
  // the last target point.
  EXPECT_TRUE(std::isnan(calls[2].x) && std::isnan(calls[2].y));
  EXPECT_EQ(calls[2].flags, 0u);
}

TEST_F(SynthesisTest, ReleaseIgnoresFailuresAndStillEmptiesTheSets) {
  synth.heldKeys = {"KeyA", "KeyB"};
  synth.heldButtons = {0, 1};
  nd::answers().trusted = false;
  synth.release();
  EXPECT_TRUE(synth.heldKeys.empty());
  EXPECT_TRUE(synth.heldButtons.empty());
  // Two keys plus two buttons: the double records refused posts too, which shows that one failure
  // does not stop the rest.
  EXPECT_EQ(nd::calls().size(), 4u);
}

TEST_F(SynthesisTest, ApplicationIdentifiersComeFromTheNativeLayer) {
  EXPECT_EQ(synth.foregroundApp(), "");
  nd::answers().foreground = "com.example.front";
  EXPECT_EQ(synth.foregroundApp(), "com.example.front");
  nd::answers().target = [](double x, double) -> std::optional<std::string> {
    // NaN has to be tested first, because NaN < 10 is false and would fall through to the empty
    // answer.
    if (std::isnan(x)) return "at.pointer";
    return x < 10 ? std::optional<std::string>("left.app") : std::nullopt;
  };
  EXPECT_EQ(synth.targetApp(5, 5), "left.app");
  // An absent answer from the native layer reaches the caller as an empty string.
  EXPECT_EQ(synth.targetApp(50, 5), "");
  EXPECT_EQ(synth.targetApp(NAN, NAN), "at.pointer");
}

}  // namespace
}  // namespace kv::input
