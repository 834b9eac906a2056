#include "agent/client_supervisor.h"

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <thread>

#include "agent/files.h"
#include "agent/login_agent.h"
#include "agent/platform.h"
#include "agent/unicode_space.h"
#include "common/json.h"

namespace kv::agent {
namespace {

// The host application's registration file, below the home folder.
constexpr std::string_view kRegistrationFile = "Library/Application Support/Kestrovane/agent-ui.json";
// A registration larger than this is not one the application wrote; it is
// read on every check, so it is never loaded whole.
constexpr std::size_t kRegistrationSizeMax = 65536;

// False when the application could not be started; that is retried after
// the pause, silently.
bool startClient(const std::string& hostPath, const std::shared_ptr<RunEvents>& events, const Launcher& launch) {
  pid_t pid = -1;
  if (!launch(hostPath, {kBackgroundArgument}, &pid).ok()) return false;
  // The waiting task watches the application, which is not ours to reap; it
  // may outlive the loop, so it holds its own reference to the events.
  std::thread([events, pid] {
    waitForProcessEnd(pid);
    events->postExit();
  }).detach();
  return true;
}

}  // namespace

bool existingClient(const std::string& hostPath) {
  std::string home;
  if (!homeFolder(&home).ok()) return false;
  std::string content;
  const std::string path = (std::filesystem::path(home) / kRegistrationFile).string();
  if (!readFile(path, kRegistrationSizeMax, Links::Follow, &content).ok()) return false;

  std::int64_t pid = 0;
  if (!json::Fields().int64("pid", &pid).decodeText(content).ok() || pid <= 1) return false;
  if (pid > INT32_MAX) return false;
  const std::optional<std::string> executable = processExecutable(static_cast<pid_t>(pid), kProcessQueryLimit);
  return executable && trimUnicodeSpace(*executable) == hostPath;
}

void RunEvents::requestStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
}

bool RunEvents::stopRequested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

void RunEvents::postExit() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
  }
  changed_.notify_all();
}

bool RunEvents::waitForExitOrStop() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return stop_ || exited_; });
  if (stop_) return true;
  exited_ = false;
  return false;
}

bool RunEvents::pauseOrStop(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, pause, [&] { return stop_; });
}

void keepClientRunning(const std::string& hostPath, const std::shared_ptr<RunEvents>& events, const Launcher& launch) {
  while (!events->stopRequested()) {
    if (!existingClient(hostPath) && startClient(hostPath, events, launch)) {
      if (events->waitForExitOrStop()) return;
    }
    if (events->pauseOrStop(kClientCheckPause)) return;
  }
}

std::shared_ptr<RunEvents> stopOnSignals() {
  auto events = std::make_shared<RunEvents>();
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread starts, so every later thread inherits it and
  // only the watcher below ever receives them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([events, stopSignals] {
    for (;;) {
      int received = 0;
      if (sigwait(&stopSignals, &received) == 0) events->requestStop();
    }
  }).detach();
  return events;
}

Status run() {
  Locations where;
  if (Status e = locations(&where); !e.ok()) return e;
  keepClientRunning(where.hostPath, stopOnSignals(), launchApplication);
  return {};
}

}  // namespace kv::agent
