#pragma once

// The permission probe: whether the process may post input, and what the
// system says about capturing the screen.

#include <cstdint>
#include <optional>
#include <string>

namespace kv::input {

// Results of the screen content query.
inline constexpr std::int32_t kScKitGranted = 1;
inline constexpr std::int32_t kScKitDenied = 0;
inline constexpr std::int32_t kScKitTimeout = -1;
inline constexpr std::int32_t kScKitQueryError = -2;
inline constexpr std::int32_t kScKitNoDisplays = -3;

// The screen members of the probe record.
struct ScreenProbe {
  bool screenPreflight = false;
  std::optional<bool> screenCaptureKit;  // nullopt: undetermined (written as null)
  std::string screenStatus;              // "granted", "denied" or "unknown"
  std::string screenReason;              // only with "unknown"; empty otherwise
};

// `captureStatus` is only looked at when `preflight` is true.
ScreenProbe classifyMacScreenProbe(bool preflight, std::int32_t captureStatus);

// The quick check and, when it allows it, the content query.
ScreenProbe probeDetails();

bool inputAvailable();

struct ProbeRecord {
  bool inputPermission = false;
  bool requested = false;  // written only when true
  ScreenProbe screen;
};

// The record for "--probe".
ProbeRecord probe();

// Asks for screen-recording access, then probes afresh.
ProbeRecord requestScreenAccess();

// One compact JSON object, keys in ascending order, without line feed.
std::string formatProbeRecord(const ProbeRecord& record);

}  // namespace kv::input
