#pragma once

// Processes the agent starts: short commands run to completion under a time
// limit, and a long-lived program started so that it is not the agent's
// child.
//
// They get the null device as standard input and standard error, the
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

// True for the result of runProcess when the command was still running at
// its limit, and so was killed.
bool killedAtLimit(const Status& result);

// Starts `program` with `args`, all three standard streams on the null
// device, in a session of its own, through a short-lived intermediate
// process: the program is then nobody's child but the system's, so the
// agent can neither reap it nor be asked to (see waitForProcessEnd). Returns
// once the program runs, with its process id in `*pid`. Errors: "start
// <program>: <reason>" when it could not be started.
Status startDetached(const std::string& program, const std::vector<std::string>& args, pid_t* pid);

// Polls every `interval` until no process `pid` is left: the way to wait
// for a process that is not ours when the system's own watch cannot be had.
void pollUntilGone(pid_t pid, std::chrono::milliseconds interval);

// The runner's text for a wait status: "" for exit status 0.
std::string describeWaitStatus(int status);

}  // namespace kv::agent
