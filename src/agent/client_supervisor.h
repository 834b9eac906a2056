#pragma once

// The long-running mode started by the login agent: keep the host
// application running, and end quietly on SIGTERM or SIGINT.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/status.h"

namespace kv::agent {

inline constexpr std::chrono::seconds kClientCheckPause{3};
inline constexpr std::chrono::seconds kProcessQueryLimit{2};
inline constexpr const char* kBackgroundArgument = "--background";

// True when the registration file of the host application names a live
// process (pid above 1) whose executable is exactly `hostPath`. Any failure
// on the way is false.
bool existingClient(const std::string& hostPath);

// What the supervision loop waits for: a stop request, and the exit result
// of the host application it started, posted into a queue of one slot.
class RunEvents {
 public:
  void requestStop();
  bool stopRequested() const;
  // Never blocks; the slot is free because one child runs at a time.
  void postExit(int waitStatus);
  // Until the exit result arrives (taken from the slot) or a stop is
  // requested; true when stopped.
  bool waitForExitOrStop();
  // Sleeps for `pause` unless a stop is requested first; true when stopped.
  bool pauseOrStop(std::chrono::milliseconds pause);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::optional<int> exit_;
};

// Keeps the host application at `hostPath` running until `events` asks to
// stop. The started application is never stopped or signalled.
void keepClientRunning(const std::string& hostPath, const std::shared_ptr<RunEvents>& events);

// From here on SIGTERM and SIGINT request a stop instead of ending the
// process. Returns the events they are posted to.
std::shared_ptr<RunEvents> stopOnSignals();

// "--run": locations, then keepClientRunning until a signal.
Status run();

}  // namespace kv::agent
