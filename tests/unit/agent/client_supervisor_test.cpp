#include "agent/client_supervisor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/process.h"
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
  events.postExit();
  events.postExit();  // never blocks, even with the slot full
  EXPECT_FALSE(events.waitForExitOrStop());
  EXPECT_FALSE(events.pauseOrStop(10ms));
}

// Runs keepClientRunning on a thread of its own until stop().
class Supervision {
 public:
  Supervision(const std::string& host, Launcher launch)
      : events_(std::make_shared<RunEvents>()), loop_([this, host, launch] {
          keepClientRunning(host, events_, launch);
          returned_ = std::chrono::steady_clock::now();
        }) {}
  ~Supervision() { stop(); }
  // How long the loop took to return once asked to stop.
  std::chrono::steady_clock::duration stop() {
    if (!loop_.joinable()) return {};
    const auto asked = std::chrono::steady_clock::now();
    events_->requestStop();
    loop_.join();
    return returned_ - asked;
  }

 private:
  std::shared_ptr<RunEvents> events_;
  std::chrono::steady_clock::time_point returned_;
  std::thread loop_;
};

// A host application standing in for the real one: each start appends its
// pid and arguments to `log`, then it lives for `lifetime` ("" for 30 s).
std::string writeHost(const TempFolder& home, const std::string& log, const std::string& lifetime = "30") {
  const std::string host = home / "Kestrovane";
  writeFile(host, "#!/bin/sh\necho \"$$ $*\" >> '" + log + "'\nexec sleep " + lifetime + "\n");
  std::filesystem::permissions(host, std::filesystem::perms::owner_all);
  return host;
}

std::vector<std::string> startsIn(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(testing::readWholeFile(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(KeepClientRunning, RetriesAMissingApplicationUntilStopped) {
  TempFolder home;
  ScopedEnv env("HOME", home.path());
  Supervision supervision(home / "missing/Kestrovane", startDetached);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(supervision.stop(), 1s);
}

// The launcher's process id is what the loop watches, and the application
// is not the agent's child: its end is noticed all the same, and the next
// start follows one pause later.
TEST(KeepClientRunning, WatchesTheLaunchedApplicationWithoutBeingItsParent) {
  TempFolder home;
  ScopedEnv env("HOME", home.path());
  const std::string log = home / "starts.log";
  const std::string host = writeHost(home, log, "0.3");
  std::mutex mu;
  std::vector<std::pair<pid_t, std::chrono::steady_clock::time_point>> launched;
  auto launch = [&](const std::string& path, const std::vector<std::string>& args, pid_t* pid) {
    Status started = startDetached(path, args, pid);
    std::lock_guard<std::mutex> lock(mu);
    if (started.ok()) launched.emplace_back(*pid, std::chrono::steady_clock::now());
    return started;
  };
  Supervision supervision(host, launch);
  ASSERT_TRUE(eventually([&] { return startsIn(log).size() >= 2; }, 8s)) << testing::readWholeFile(log);
  EXPECT_LT(supervision.stop(), 1s);

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(launched.size(), 2u);
  const std::vector<std::string> starts = startsIn(log);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(starts[i], std::to_string(launched[i].first) + " --background");
    int status = 0;
    EXPECT_EQ(::waitpid(launched[i].first, &status, WNOHANG), -1) << "the application is our child";
  }
  // It lived 0.3 s; then one pause of 3 s.
  const auto gap = launched[1].second - launched[0].second;
  EXPECT_GE(gap, 3s);
  EXPECT_LT(gap, 3s + 300ms + 700ms);
}

TEST(KeepClientRunning, AStopDuringTheWaitReturnsAtOnceAndLeavesTheApplicationRunning) {
  TempFolder home;
  ScopedEnv env("HOME", home.path());
  const std::string log = home / "starts.log";
  const std::string host = writeHost(home, log);
  Supervision supervision(host, startDetached);
  ASSERT_TRUE(eventually([&] { return !startsIn(log).empty(); }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(supervision.stop(), 100ms);
  const std::string start = startsIn(log).at(0);
  EXPECT_EQ(start.substr(start.find(' ')), " --background");
  const pid_t pid = static_cast<pid_t>(std::stol(start));
  EXPECT_EQ(::kill(pid, 0), 0);  // still running
  ::kill(pid, SIGKILL);
}

// An application that ends at once, and a launcher that fails, both leave
// the loop pausing and trying again, never spinning.
TEST(KeepClientRunning, AnApplicationThatEndsAtOnceOrAFailedLaunchIsTriedAgainAfterThePause) {
  TempFolder home;
  ScopedEnv env("HOME", home.path());
  const std::string log = home / "starts.log";
  const std::string host = writeHost(home, log, "0");
  {
    Supervision supervision(host, startDetached);
    std::this_thread::sleep_for(3500ms);
    EXPECT_LT(supervision.stop(), 100ms);
    EXPECT_EQ(startsIn(log).size(), 2u) << testing::readWholeFile(log);
  }
  std::atomic<int> attempts = 0;
  Supervision failing(host, [&](const std::string&, const std::vector<std::string>&, pid_t*) {
    ++attempts;
    return Status::failure("start: refused");
  });
  std::this_thread::sleep_for(3500ms);
  EXPECT_LT(failing.stop(), 100ms);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace kv::agent
