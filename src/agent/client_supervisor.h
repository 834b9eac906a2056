#pragma once

// The long-running mode started by the login agent: keep the host
// application running, and end quietly on SIGTERM or SIGINT.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/status.h"

namespace kv::agent {

inline constexpr std::chrono::seconds kClientCheckPause{3};
inline constexpr std::chrono::seconds kProcessQueryLimit{2};
inline constexpr const char* kBackgroundArgument = "--background";

// True when the registration file of the host application names a live
// process (pid above 1) whose executable is exactly `hostPath`. Any failure
// on the way is false.
bool existingClient(const std::string& hostPath);

// What the supervision loop waits for: a stop request, and the end of the
// host application it started, posted into a queue of one slot. The
// application is not the agent's child, so its exit status is not known
// (nor needed).
class RunEvents {
 public:
  void requestStop();
  bool stopRequested() const;
  // Never blocks; the slot is free because one application runs at a time.
  void postExit();
  // Until the end arrives (taken from the slot) or a stop is requested;
  // true when stopped.
  bool waitForExitOrStop();
  // Sleeps for `pause` unless a stop is requested first; true when stopped.
  bool pauseOrStop(std::chrono::milliseconds pause);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool exited_ = false;
};

// How the host application is started: not as the agent's child, with its
// process id given back (launchApplication, or startDetached in tests).
using Launcher = std::function<Status(const std::string& path, const std::vector<std::string>& args, pid_t* pid)>;

// Keeps the host application at `hostPath` running until `events` asks to
// stop, starting it with `launch`. The started application is never stopped
// or signalled.
void keepClientRunning(const std::string& hostPath, const std::shared_ptr<RunEvents>& events, const Launcher& launch);

// From here on SIGTERM and SIGINT request a stop instead of ending the
// process. Returns the events they are posted to.
std::shared_ptr<RunEvents> stopOnSignals();

// "--run": locations, then keepClientRunning until a signal.
Status run();

}  // namespace kv::agent
