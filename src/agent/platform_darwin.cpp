// macOS: the loader knows the executable path; another process's executable
// comes from the process status tool, which prints its full path.
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/platform.h"
#include "agent/process.h"

namespace kv::agent {
namespace {

// The process status tool, which prints a process's full executable path.
constexpr const char* kProcessQueryTool = "/bin/ps";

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

}  // namespace kv::agent
