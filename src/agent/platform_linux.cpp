// Linux: the kernel's /proc links give both paths directly; the host
// application is started through an intermediate process and watched
// through a process descriptor.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "agent/platform.h"
#include "agent/process.h"

namespace kv::agent {
namespace {

constexpr std::chrono::milliseconds kPollInterval{250};

std::optional<std::string> readLink(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  // readlink() cuts a long target silently, so a full buffer counts as failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

// An unreadable link becomes an empty path, which locations() reports as an error.
std::string executablePath() { return readLink("/proc/self/exe").value_or(""); }

// The limit is unused, since no child process is run here.
std::optional<std::string> processExecutable(pid_t pid, std::chrono::milliseconds) {
  return readLink("/proc/" + std::to_string(pid) + "/exe");
}

Status launchApplication(const std::string& hostPath, const std::vector<std::string>& args, pid_t* pid) {
  return startDetached(hostPath, args, pid);
}

// The descriptor turns readable when the process ends, whoever reaps it.
// (Called through syscall: the C library's C++ declaration of pidfd_open
// lacks C linkage.)
void waitForProcessEnd(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno != ESRCH) pollUntilGone(pid, kPollInterval);
    return;
  }
  pollfd watch{fd, POLLIN, 0};
  while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace kv::agent
