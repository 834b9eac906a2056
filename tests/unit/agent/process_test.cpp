/*
 * Runs short shell scripts through runProcess and checks the status text, the captured output and
 * the time taken. The last test uses startProcess, where the caller has to collect the child with
 * waitProcess.
 */
#include "agent/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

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
  // exec turns the shell into the sleep, so the kill hits the sleeper itself. Output written
  // before the kill is kept.
  EXPECT_EQ(shell("echo started; exec sleep 30", 300ms, &output).message(), "signal: killed");
  EXPECT_EQ(output, "started\n");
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
  // A blocked signal stays blocked across fork and exec. Without a reset in the child, the kill
  // would stay pending and the script would go on to its sleep.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  const Status e = shell("kill -TERM $$; sleep 5");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(e.message(), "signal: terminated");
}

TEST(StartProcess, StartsWithoutWaiting) {
  pid_t pid = -1;
  ASSERT_TRUE(startProcess("/bin/sh", {"-c", "exit 7"}, &pid).ok());
  EXPECT_EQ(describeWaitStatus(waitProcess(pid)), "exit status 7");
  EXPECT_FALSE(startProcess("/nonexistent", {}, &pid).ok());
}

}  // namespace
}  // namespace kv::agent
