#include "agent/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/platform.h"
#include "test_support.h"

namespace kv::agent {
namespace {

using namespace std::chrono_literals;

Status shell(const std::string& script, std::chrono::milliseconds limit = 5s, std::string* output = nullptr) {
  return runProcess("/bin/sh", {"-c", script}, limit, output);
}

TEST(RunProcess, ReportsExitStatusOutputAndEmptyInput) {
  EXPECT_TRUE(shell("exit 0").ok());
  EXPECT_EQ(shell("exit 3").message(), "exit status 3");
  std::string output;
  ASSERT_TRUE(shell("cat; echo done; echo hidden >&2", 5s, &output).ok());
  EXPECT_EQ(output, "done\n");  // standard input is empty, standard error discarded
  output.clear();
  // This is more than a pipe usually holds, so the output must be drained while the child runs, or
  // the child would block until the limit.
  ASSERT_TRUE(shell("head -c 300000 /dev/zero", 5s, &output).ok());
  EXPECT_EQ(output.size(), 300000u);
}

TEST(RunProcess, KillsAChildAtItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  std::string output;
  const Status killed = shell("echo started; exec sleep 30", 300ms, &output);
  EXPECT_EQ(killed.message(), "signal: killed");
  EXPECT_TRUE(killedAtLimit(killed));
  EXPECT_EQ(output, "started\n");
  EXPECT_FALSE(killedAtLimit(shell("exit 3")));
  EXPECT_FALSE(killedAtLimit(shell("exit 0")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunProcess, DoesNotWaitForGrandchildrenHoldingTheOutput) {
  const auto start = std::chrono::steady_clock::now();
  std::string output;
  // The background sleep inherits the output and keeps it open for 20 s, so end of file cannot be
  // what ends the wait.
  EXPECT_TRUE(shell("sleep 20 & echo hi", 10s, &output).ok());
  EXPECT_EQ(output, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunProcess, ReportsAStartFailure) {
  EXPECT_EQ(runProcess("/nonexistent/tool", {}, 1s).message(), "start /nonexistent/tool: no such file or directory");
}

TEST(RunProcess, ChildrenGetDefaultSignalHandling) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &term, &old);
  const Status e = shell("kill -TERM $$; sleep 5");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(e.message(), "signal: terminated");
}

#ifdef __linux__
// A line of the kernel's status of process `pid` ("SigBlk:\t..."), or "".
std::string statusLine(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return line;
  }
  return "";
}
#endif

TEST(StartDetached, StartsAProgramThatIsNotOurChild) {
  testing::TempFolder folder;
  const std::string report = folder / "report";
  // Blocked here, as the agent blocks it: the program must not inherit that.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &term, &old);
  pid_t pid = -1;
  const Status started =
      startDetached("/bin/sh", {"-c", "echo $$ $PPID > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 30", report}, &pid);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started.ok()) << started.message();
  for (int i = 0; i < 250 && !std::filesystem::exists(report); ++i) std::this_thread::sleep_for(20ms);
  // Its own pid, and a parent that is not this process (the intermediate one).
  std::istringstream reported(testing::readWholeFile(report));
  pid_t own = 0;
  pid_t parent = 0;
  reported >> own >> parent;
  EXPECT_EQ(own, pid);
  EXPECT_NE(parent, ::getpid());
  EXPECT_GT(parent, 0);
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // not ours to reap
  EXPECT_EQ(errno, ECHILD);
#ifdef __linux__
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
  }
  EXPECT_EQ(statusLine(pid, "SigBlk"), "SigBlk:\t0000000000000000");
#endif

  const auto start = std::chrono::steady_clock::now();
  std::thread killer([pid] {
    std::this_thread::sleep_for(200ms);
    ::kill(pid, SIGKILL);
  });
  waitForProcessEnd(pid);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  killer.join();
  waitForProcessEnd(pid);  // long gone: at once
}

TEST(StartDetached, ReportsWhyAProgramDidNotStart) {
  pid_t pid = -1;
  EXPECT_EQ(startDetached("/nonexistent/tool", {}, &pid).message(),
            "start /nonexistent/tool: no such file or directory");
  EXPECT_EQ(startDetached("/dev/null", {}, &pid).message(), "start /dev/null: permission denied");
  EXPECT_EQ(pid, -1);
}

}  // namespace
}  // namespace kv::agent
