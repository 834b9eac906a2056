// Linux: the kernel's /proc links give both paths directly.
#include <unistd.h>

#include <climits>
#include <string>

#include "agent/platform.h"

namespace kv::agent {
namespace {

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

}  // namespace kv::agent
