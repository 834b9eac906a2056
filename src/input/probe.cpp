/*
 * Combines the native layer's yes-or-no permission checks with a screen content query and writes
 * the outcome as JSON. Both record builders use the same screen classification, so a refusal by
 * the quick check and one by the query share a status and differ in the preflight value. An
 * undetermined query stays distinct from a denial up to the output.
 */
#include "input/probe.h"

#include "common/json.h"
#include "input/native/native.h"
#include "input/platform.h"

namespace kv::input {

ScreenProbe classifyMacScreenProbe(bool preflight, std::int32_t captureStatus) {
  if (!preflight) return {false, false, "denied", ""};
  switch (captureStatus) {
    case kScKitGranted: return {true, true, "granted", ""};
    case kScKitDenied: return {true, false, "denied", ""};
    case kScKitTimeout: return {true, std::nullopt, "unknown", "timeout"};
    case kScKitQueryError: return {true, std::nullopt, "unknown", "error"};
    case kScKitNoDisplays: return {true, std::nullopt, "unknown", "no_displays"};
    // A status outside the known codes counts as undetermined, not as a denial.
    default: return {true, std::nullopt, "unknown", "indeterminate"};
  }
}

ScreenProbe probeDetails() {
  const bool preflight = kest_screen_preflight() != 0;
  // The content query runs only when the quick check allows capturing.
  const std::int32_t status = preflight ? kest_screen_capture_kit() : kScKitDenied;
  return classifyMacScreenProbe(preflight, status);
}

bool inputAvailable() { return kest_input_available() != 0; }

ProbeRecord probe() {
  ProbeRecord record;
  record.inputPermission = inputAvailable();
  record.screen = probeDetails();
  return record;
}

// The request's own result is dropped: the record holds what the checks say after it.
ProbeRecord requestScreenAccess() {
  (void)kest_request_screen_access();
  ProbeRecord record;
  record.screen = probeDetails();
  record.requested = true;
  record.inputPermission = inputAvailable();
  return record;
}

std::string formatProbeRecord(const ProbeRecord& record) {
  std::string out;
  kv::json::ObjectWriter w(out);
  w.boolean("inputPermission", record.inputPermission).text("platform", platformName());
  if (record.requested) w.boolean("requested", true);
  const ScreenProbe& s = record.screen;
  if (s.screenCaptureKit) {
    // Both keys carry the query's answer: a passed quick check followed by status 0 writes false
    // twice beside a true screenPreflight.
    w.boolean("screenCaptureKit", *s.screenCaptureKit).boolean("screenPermission", *s.screenCaptureKit);
  } else {
    w.raw("screenCaptureKit", "null").raw("screenPermission", "null");
  }
  w.boolean("screenPreflight", s.screenPreflight);
  if (!s.screenReason.empty()) w.text("screenReason", s.screenReason);
  w.text("screenStatus", s.screenStatus);
  w.close();
  return out;
}

}  // namespace kv::input
