/*
 * Checks how a running client is recognised from its registration file, how RunEvents passes stop
 * and exit signals between threads, and how keepClientRunning starts the application and waits.
 * The tests use real processes, files and threads, with HOME pointed at a temporary folder. Each
 * timed test has a helper thread that requests the stop, and elapsed time shows that the waiting
 * side woke early.
 */
#include "agent/client_supervisor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "test_support.h"

namespace kv::agent {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::thisExecutable;
using testing::writeFile;

// The test process plays the client: its own pid goes into the file and its own executable path is
// the host, so a true result needs both to agree.
TEST(ExistingClient, NeedsARegisteredLiveProcessRunningTheHostPath) {
  TempFolder home;
  ScopedEnv env("HOME", home.path());
  const std::string registration = home / "Library/Application Support/Kestrovane/agent-ui.json";
  const std::string self = thisExecutable();
  const std::string pid = std::to_string(::getpid());

  EXPECT_FALSE(existingClient(self));  // no registration file

  struct Case {
    std::string content;
    std::string host;
    bool running;
  };
  // The key matches in either case and surrounding white space is accepted, but the pid must be a
  // plain positive integer. A quoted pid, a fraction such as ".0" or text after the object gives
  // false.
  const Case cases[] = {
      {"{\"pid\":" + pid + "}", self, true},
      {"{\"PID\":" + pid + ",\"other\":\"x\"}", self, true},
      {" {\"pid\":" + pid + "}\n", self, true},
      {"{\"pid\":" + pid + "}", self + "x", false},
      {"{\"pid\":" + pid + "}", "/other/Kestrovane", false},
      {"{\"pid\":1}", "/sbin/init", false},
      {"{\"pid\":0}", self, false},
      {"{\"pid\":-5}", self, false},
      {"{}", self, false},
      {"{\"pid\":\"" + pid + "\"}", self, false},
      {"{\"pid\":" + pid + ".0}", self, false},
      {"{\"pid\":4194305}", self, false},  // above the kernel's largest pid
      {"{\"pid\":99999999999}", self, false},
      {"{\"pid\":" + pid + "} trailing", self, false},
      {"not json", self, false},
      {"[" + pid + "]", self, false},
  };
  for (const Case& c : cases) {
    writeFile(registration, c.content);
    EXPECT_EQ(existingClient(c.host), c.running) << c.content << " " << c.host;
  }

  writeFile(registration, "{\"pid\":" + pid + "}");
  // The valid registration is still on disk, so the false result comes from HOME being empty.
  ScopedEnv noHome("HOME", "");
  EXPECT_FALSE(existingClient(self));
}

TEST(RunEvents, AStopEndsEveryWaitAtOnce) {
  auto events = std::make_shared<RunEvents>();
  std::thread stopper([events] {
    std::this_thread::sleep_for(100ms);
    events->requestStop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(events->pauseOrStop(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
  // The stop stays set after it has ended one wait, so this later call returns without a new
  // signal.
  EXPECT_TRUE(events->waitForExitOrStop());
  EXPECT_TRUE(events->stopRequested());
}

TEST(RunEvents, TheExitSlotHoldsOneResult) {
  RunEvents events;
  events.postExit(0);
  events.postExit(256);  // never blocks, even with the slot full
  // False means an exit ended the wait, true that a stop did. The pause below also gives false,
  // because its time runs out with no stop requested.
  EXPECT_FALSE(events.waitForExitOrStop());
  EXPECT_FALSE(events.pauseOrStop(10ms));
}

TEST(KeepClientRunning, RetriesAMissingApplicationUntilStopped) {
  TempFolder home;
  ScopedEnv env("HOME", home.path());
  auto events = std::make_shared<RunEvents>();
  std::thread stopper([events] {
    std::this_thread::sleep_for(200ms);
    events->requestStop();
  });
  const auto start = std::chrono::steady_clock::now();
  keepClientRunning(home / "missing/Kestrovane", events);
  // The stop comes after 200 ms, so it must also cut short any delay between attempts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  stopper.join();
}

TEST(KeepClientRunning, StartsTheApplicationInTheBackgroundAndWaitsForIt) {
  TempFolder home;
  ScopedEnv env("HOME", home.path());
  const std::string host = home / "Kestrovane";
  const std::string log = home / "starts.log";
  writeFile(host, "#!/bin/sh\necho \"$*\" >> '" + log + "'\nsleep 30\n");
  std::filesystem::permissions(host, std::filesystem::perms::owner_all);
  auto events = std::make_shared<RunEvents>();
  std::thread stopper([events, log] {
    // Polls for at most 100 x 20 ms = 2 s, then stops in either case, so a failed start cannot
    // hang the test.
    for (int i = 0; i < 100 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(20ms);
    events->requestStop();
  });
  const auto start = std::chrono::steady_clock::now();
  keepClientRunning(host, events);  // returns while the application still runs
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  stopper.join();
  // The script appends one line per start, so this also proves a single start with a single
  // argument.
  EXPECT_EQ(testing::readWholeFile(log), "--background\n");
}

}  // namespace
}  // namespace kv::agent
