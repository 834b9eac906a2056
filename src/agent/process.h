#pragma once

// Child processes: short commands run to completion under a time limit, and
// a long-lived child started without waiting.
//
// Children get the null device as standard input and standard error, the
// agent's environment and working folder, and a clean signal state (nothing
// blocked, SIGTERM, SIGINT and SIGPIPE at their defaults) whatever the agent
// itself blocks or ignores.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/status.h"

namespace kv::agent {

// Runs `program` with `args` and waits for it. Standard output is kept in
// `*output` when given, discarded otherwise. A child still running at
// `limit` is killed. Errors: "exit status N", "signal: killed" (or the
// signal that ended it), or "start <program>: <reason>".
Status runProcess(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                  std::string* output = nullptr);

// Starts `program` with `args`, all three standard streams on the null
// device, and returns at once with its process id in `*pid`.
Status startProcess(const std::string& program, const std::vector<std::string>& args, pid_t* pid);

// Blocks until the child `pid` ends; returns its wait status.
int waitProcess(pid_t pid);

// The runner's text for a wait status: "" for exit status 0.
std::string describeWaitStatus(int status);

}  // namespace kv::agent
