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
constexpr std::size_t kOutputMax = 1 << 20;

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
      const std::size_t room = kOutputMax - std::min(kOutputMax, output->size());
      output->append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// The runner's text for a child ended by `signal`.
std::string signalText(int signal) {
  const char* name = ::strsignal(signal);
  return "signal: " + messageCase(name ? name : "signal " + std::to_string(signal));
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
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) return signalText(WTERMSIG(status));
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

bool killedAtLimit(const Status& result) { return result.message() == signalText(SIGKILL); }

namespace {

// Writes all of `size` bytes, or fails; safe between fork and exec.
bool writeAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes, until the pipe's end; the count read.
std::size_t readAll(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, at + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool closingPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
}

// The program's side of startDetached, in the grandchild: only calls that
// are safe after fork in a process with threads, up to exec. An exec that
// fails reports its errno through `failed` (closed by a successful exec).
[[noreturn]] void becomeProgram(const char* path, char* const* argv, int failed) {
  ::setsid();
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal : {SIGTERM, SIGINT, SIGPIPE}) ::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, stream);
  if (null > STDERR_FILENO) ::close(null);
  ::execve(path, argv, environ);
  const int reason = errno;
  writeAll(failed, &reason, sizeof reason);
  ::_exit(127);
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // `started` carries the program's pid from the intermediate process,
  // `failed` an exec's errno from the program's process.
  int started[2] = {-1, -1};
  int failed[2] = {-1, -1};
  if (!closingPipe(started) || !closingPipe(failed)) {
    const int reason = errno;
    for (int fd : {started[0], started[1], failed[0], failed[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return Status::systemError("start " + program, reason);
  }
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    ::close(started[0]);
    ::close(failed[0]);
    const pid_t child = ::fork();
    if (child == 0) becomeProgram(program.c_str(), argv.data(), failed[1]);
    const int result = child > 0 ? child : -errno;
    ::_exit(writeAll(started[1], &result, sizeof result) ? 0 : 1);
  }
  const int forkError = errno;
  ::close(started[1]);
  ::close(failed[1]);
  int result = 0;
  int execError = 0;
  bool reported = false;
  if (intermediate > 0) {
    reported = readAll(started[0], &result, sizeof result) == sizeof result;
    // Ends once the program has exec'd (or failed to): the intermediate
    // process has exited by then, and the program's copy is closed on exec.
    if (readAll(failed[0], &execError, sizeof execError) != sizeof execError) execError = 0;
    int ignored = 0;
    while (::waitpid(intermediate, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(started[0]);
  ::close(failed[0]);
  if (intermediate < 0) return Status::systemError("start " + program, forkError);
  if (!reported) return Status::failure("start " + program + ": intermediate process failed");
  if (result < 0) return Status::systemError("start " + program, -result);
  if (execError != 0) return Status::systemError("start " + program, execError);
  *pid = static_cast<pid_t>(result);
  return {};
}

void pollUntilGone(pid_t pid, std::chrono::milliseconds interval) {
  while (::kill(pid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(interval);
}

}  // namespace kv::agent
