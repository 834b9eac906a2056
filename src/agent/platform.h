#pragma once

// What the agent asks of the operating system that differs between macOS and
// Linux. One implementation file per system (platform_darwin.cpp,
// platform_linux.cpp) is chosen by the build.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace kv::agent {

// The path of the running executable as the system reports it (possibly
// relative, possibly through links); empty when the system gives none.
std::string executablePath();

// The full path of the executable that process `pid` runs, as the system
// reports it, or nothing on any failure. Takes at most `limit`.
std::optional<std::string> processExecutable(pid_t pid, std::chrono::milliseconds limit);

}  // namespace kv::agent
