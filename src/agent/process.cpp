/*
 * Starts child processes with a common setup and turns their wait statuses into text. runProcess()
 * alternates between checking for the child's exit and waiting for output or a short pause, kills
 * the child at the deadline, then collects the remaining output and describes the status.
 * startProcess() returns right after the spawn, and its caller reaps the child with waitProcess().
 */
#include "agent/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace kv::agent {
namespace {

using Clock = std::chrono::steady_clock;

// More standard output than any query answers with; the rest is drained
// and dropped so that the child never blocks on a full pipe.
constexpr std::size_t kMaxOutput = 1 << 20;

// Owns the file actions and attributes for one spawn. Choose stdoutToNull() or stdoutTo() before
// spawn(), or the child inherits the agent's standard output.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    // An ignored signal stays ignored across exec, and main() ignores SIGPIPE, so it has to be
    // reset explicitly.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // Without these flags posix_spawn() disregards the mask and the default set stored above.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }

  void stdoutToNull() { posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0); }
  // The duplicate does not inherit close-on-exec, so the child keeps its standard output while the
  // pipe's original descriptors close.
  void stdoutTo(int fd) { posix_spawn_file_actions_adddup2(&actions_, fd, STDOUT_FILENO); }

  Status spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // posix_spawn() returns the error number itself and need not set errno.
    const int err = posix_spawn(pid, program.c_str(), &actions_, &attributes_, argv.data(), environ);
    if (err != 0) return Status::systemError("start " + program, err);
    return {};
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Only the read end is made non-blocking: drain() relies on that to stop when the pipe is empty,
// while the child's writes block as usual.
bool makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return true;
}

// Reads what the pipe has now; false once it reached its end or failed.
bool drain(int fd, std::string* output) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // With 1048000 bytes kept, room is 576, so a read of 4096 appends 576 and drops the rest.
      const std::size_t room = kMaxOutput - std::min(kMaxOutput, output->size());
      output->append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Milliseconds left, between 0 and cap. A passed deadline, or less than one millisecond left,
// gives 0, which runProcess() takes as time up.
int remainingMillis(Clock::time_point deadline, int cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, cap));
}

}  // namespace

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    // Empty text means success to runProcess(); load() matches the "exit status 5" form.
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "signal: " + messageCase(name ? name : "signal " + std::to_string(WTERMSIG(status)));
  }
  return "exit status unknown";
}

Status runProcess(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                  std::string* output) {
  const Clock::time_point deadline = Clock::now() + limit;
  int fds[2] = {-1, -1};
  SpawnSetup setup;
  if (output) {
    if (!makePipe(fds)) return Status::systemError("start " + program, errno);
    setup.stdoutTo(fds[1]);
  } else {
    setup.stdoutToNull();
  }
  pid_t pid = -1;
  Status started = setup.spawn(program, args, &pid);
  // The parent's copy of the write end must go, or the pipe would never report its end.
  if (fds[1] >= 0) ::close(fds[1]);
  if (!started.ok()) {
    if (fds[0] >= 0) ::close(fds[0]);
    return started;
  }

  int readEnd = fds[0];
  int status = 0;
  bool exited = false;
  int pause = 1;
  while (!exited) {
    // Checked before the deadline, so a child that has already ended is not treated as late.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    // With a pipe, a wait lasts at most 50 ms, so an exit is noticed even if a grandchild holds
    // the pipe open. Without one, the pauses grow 1, 2, 4, 8, 16, 20 ms.
    const int wait = remainingMillis(deadline, readEnd >= 0 ? 50 : pause);
    if (wait == 0) break;
    if (readEnd >= 0) {
      pollfd p{readEnd, POLLIN, 0};
      if (::poll(&p, 1, wait) > 0 && !drain(readEnd, output)) {
        ::close(readEnd);
        // The child may close its output long before it exits; from here on the loop sleeps
        // instead of polling.
        readEnd = -1;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      pause = std::min(pause * 2, 20);
    }
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    // The blocking wait reaps the killed child and fills in the status described below.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Picks up what the child wrote between the last poll and its end.
  if (readEnd >= 0) {
    drain(readEnd, output);
    ::close(readEnd);
  }
  const std::string failure = describeWaitStatus(status);
  return failure.empty() ? Status() : Status::failure(failure);
}

Status startProcess(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
  SpawnSetup setup;
  setup.stdoutToNull();
  return setup.spawn(program, args, pid);
}

int waitProcess(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return status;
  }
  return status;
}

}  // namespace kv::agent
