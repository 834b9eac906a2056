// macOS: the loader knows the executable path; another process's executable
// comes from the process status tool, which prints its full path. The end of
// a process that is not ours is watched through a kernel queue. Starting the
// host application is LaunchServices' (launch_services_darwin.mm).
#include <mach-o/dyld.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/platform.h"
#include "agent/process.h"

namespace kv::agent {
namespace {

// The process status tool, which prints a process's full executable path.
constexpr const char* kProcessQueryTool = "/bin/ps";
constexpr std::chrono::milliseconds kPollInterval{250};

}  // namespace

std::string executablePath() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  return std::string(buffer.data());
}

std::optional<std::string> processExecutable(pid_t pid, std::chrono::milliseconds limit) {
  std::string output;
  if (!runProcess(kProcessQueryTool, {"-p", std::to_string(pid), "-o", "comm="}, limit, &output).ok()) {
    return std::nullopt;
  }
  return output;
}

// NOTE_EXIT is delivered for any process this user may watch, whoever its
// parent is. A process already gone fails the registration with ESRCH.
void waitForProcessEnd(pid_t pid) {
  const int queue = ::kqueue();
  if (queue < 0) {
    pollUntilGone(pid, kPollInterval);
    return;
  }
  struct kevent watch;
  EV_SET(&watch, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  for (;;) {
    struct kevent event;
    const int n = ::kevent(queue, &watch, 1, &event, 1, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n == 1 && (event.flags & EV_ERROR) != 0)) {
      const int reason = n < 0 ? errno : static_cast<int>(event.data);
      if (reason != ESRCH) pollUntilGone(pid, kPollInterval);
    }
    break;
  }
  ::close(queue);
}

}  // namespace kv::agent
