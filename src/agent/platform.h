#pragma once

// What the agent asks of the operating system that differs between macOS and
// Linux. The implementation per system (platform_darwin.cpp with
// launch_services_darwin.mm, platform_linux.cpp) is chosen by the build.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace kv::agent {

// The path of the running executable as the system reports it (possibly
// relative, possibly through links); empty when the system gives none.
std::string executablePath();

// The full path of the executable that process `pid` runs, as the system
// reports it, or nothing on any failure. Takes at most `limit`.
std::optional<std::string> processExecutable(pid_t pid, std::chrono::milliseconds limit);

// Starts the host application at `hostPath` with `args` as an application
// of its own, not as the agent's child, and gives its process id. On macOS LaunchServices starts it: a child would
// inherit the agent's background priority and make the agent the process
// responsible for its permissions. Elsewhere a short-lived intermediate
// process starts it (startDetached), so that the agent waits for it the same
// way. Returns once it runs, or with the reason it could not start.
Status launchApplication(const std::string& hostPath, const std::vector<std::string>& args, pid_t* pid);

// Blocks until process `pid`, which need not be the agent's child, has
// ended; at once when no such process is left.
void waitForProcessEnd(pid_t pid);

}  // namespace kv::agent
