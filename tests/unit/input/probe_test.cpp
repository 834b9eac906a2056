/*
 * Checks how the screen permission probe is classified and written as JSON. The first test passes
 * preflight and status values straight to the classifier. The others set answers in the native
 * double, run the whole probe and compare the record text exactly, key order included.
 */
#include "input/probe.h"

#include <gtest/gtest.h>

#include "input/native/native_double.h"

namespace kv::input {
namespace {

namespace nd = native_double;

TEST(ClassifyMacScreenProbe, EveryPreflightAndCaptureStatus) {
  const struct {
    bool preflight;
    std::int32_t status;
    // Empty means undetermined, which is distinct from a denied false.
    std::optional<bool> captureKit;
    const char* screenStatus;
    const char* reason;
  } cases[] = {
      {false, kScKitGranted, false, "denied", ""},
      {true, kScKitGranted, true, "granted", ""},
      {true, kScKitDenied, false, "denied", ""},
      {true, kScKitTimeout, std::nullopt, "unknown", "timeout"},
      {true, kScKitQueryError, std::nullopt, "unknown", "error"},
      {true, kScKitNoDisplays, std::nullopt, "unknown", "no_displays"},
      {true, 7, std::nullopt, "unknown", "indeterminate"},
      {true, -4, std::nullopt, "unknown", "indeterminate"},
  };
  for (const auto& c : cases) {
    const ScreenProbe p = classifyMacScreenProbe(c.preflight, c.status);
    EXPECT_EQ(p.screenPreflight, c.preflight);
    EXPECT_EQ(p.screenCaptureKit, c.captureKit) << c.status;
    EXPECT_EQ(p.screenStatus, c.screenStatus) << c.status;
    EXPECT_EQ(p.screenReason, c.reason) << c.status;
  }
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { nd::reset(); }
  void TearDown() override { nd::reset(); }

  static int queries() {
    int n = 0;
    // The comparison adds 1 for a matching call and 0 otherwise.
    for (const auto& c : nd::calls()) n += c.fn == nd::Fn::ScreenCaptureKit;
    return n;
  }
};

TEST_F(ProbeTest, WithoutPreflightNoQueryIsMade) {
  nd::answers().preflight = false;
  // This answer drives inputPermission, independently of the screen fields.
  nd::answers().trusted = false;
  EXPECT_EQ(formatProbeRecord(probe()), R"({"inputPermission":false,"platform":"linux","screenCaptureKit":false,)"
                                        R"("screenPermission":false,"screenPreflight":false,"screenStatus":"denied"})");
  // The screen is reported as denied from the preflight alone, so the capture query is skipped.
  EXPECT_EQ(queries(), 0);
}

TEST_F(ProbeTest, UndeterminedQueryIsWrittenAsNullWithItsReason) {
  nd::answers().captureStatus = kScKitQueryError;
  // An undetermined result writes null for both screenCaptureKit and screenPermission. The
  // screenReason key appears only here, where there is a reason to give.
  EXPECT_EQ(formatProbeRecord(probe()),
            R"({"inputPermission":true,"platform":"linux","screenCaptureKit":null,)"
            R"("screenPermission":null,"screenPreflight":true,"screenReason":"error","screenStatus":"unknown"})");
  EXPECT_EQ(queries(), 1);
}

TEST_F(ProbeTest, RequestAsksThenProbesAfresh) {
  const ProbeRecord record = requestScreenAccess();
  // The requested key is present only in a record that comes from a request.
  EXPECT_EQ(formatProbeRecord(record),
            R"({"inputPermission":true,"platform":"linux","requested":true,"screenCaptureKit":true,)"
            R"("screenPermission":true,"screenPreflight":true,"screenStatus":"granted"})");
  const auto& calls = nd::calls();
  ASSERT_FALSE(calls.empty());
  // The request must come before the probe, or the record would describe the state before the user
  // was asked.
  EXPECT_EQ(calls.front().fn, nd::Fn::RequestScreenAccess);
  EXPECT_EQ(queries(), 1);
}

}  // namespace
}  // namespace kv::input
