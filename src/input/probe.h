#pragma once

// The permission probe: whether the process may post input, and what the
// system says about capturing the screen.

#include <cstdint>
#include <optional>
#include <string>

namespace kv::input {

// Results of the screen content query.
inline constexpr std::int32_t scKitGranted = 1;
inline constexpr std::int32_t scKitDenied = 0;
inline constexpr std::int32_t scKitTimeout = -1;
inline constexpr std::int32_t scKitQueryError = -2;
inline constexpr std::int32_t scKitNoDisplays = -3;

// The screen members of the probe record.
struct screenProbe {
  bool screenPreflight = false;
  std::optional<bool> screenCaptureKit;  // nullopt: undetermined (written as null)
  std::string screenStatus;              // "granted", "denied" or "unknown"
  std::string screenReason;              // only with "unknown"; empty otherwise
};

// `captureStatus` is only looked at when `preflight` is true.
screenProbe classifyMacScreenProbe(bool preflight, std::int32_t captureStatus);

// The quick check and, when it allows it, the content query.
screenProbe probeDetails();

bool inputAvailable();

struct probeRecord {
  bool inputPermission = false;
  bool requested = false;  // written only when true
  screenProbe screen;
};

// The record for "--probe".
probeRecord probe();

// Asks for screen-recording access, then probes afresh.
probeRecord requestScreenAccess();

// One compact JSON object, keys in ascending order, without line feed.
std::string formatProbeRecord(const probeRecord& record);

}  // namespace kv::input
