/*
 * Turns stop signals into a readable pipe, so that cleanup runs in ordinary code and not in a
 * handler. Call catchStopSignals before the run and endByStopSignal after its cleanup, since the
 * latter ends the process once a signal is recorded.
 */
#include "input/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace kv::input {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile std::sig_atomic_t received = 0;
int wakeWriter = -1;

// Async-signal-safe: records the signal and wakes the loop through the pipe
// (non-blocking: a full pipe is already readable).
void onStopSignal(int signo) {
  const int savedErrno = errno;
  received = signo;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeWriter, &byte, 1);
  errno = savedErrno;
}

}  // namespace

int catchStopSignals() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  for (const int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  // Set before the handlers are installed, because the handler writes to it.
  wakeWriter = fds[1];
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signo : kStopSignals) ::sigaction(signo, &action, nullptr);
  return fds[0];
}

void endByStopSignal() {
  const int signo = received;
  if (signo == 0) return;
  // Without the default action restored, raise would only run the handler again.
  std::signal(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signo);
}

}  // namespace kv::input
