#include "agent/login_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "agent/agent_definition.h"
#include "test_support.h"

namespace kv::agent {
namespace {

using testing::readWholeFile;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::thisExecutable;
using testing::writeFile;

// A home folder and a stand-in service manager for each test. The unit
// test executable is "this agent"; the bundle-shaped cases run in the
// black-box tests.
class LoginAgent : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so both folders exist before their paths enter
  // the environment. Destruction runs the other way: the variables are restored first, then the
  // folders are removed.
  LoginAgent() : home_(), state_(), homeEnv_("HOME", home_.path()), stateEnv_("KV_LAUNCHCTL_STATE", state_.path()) {}
  void SetUp() override {
    // The tool is a global, so the old value is kept for TearDown, which runs even when the
    // assertion below fails.
    saved_ = serviceManagerTool;
    serviceManagerTool = KV_LAUNCHCTL_STANDIN;
    ASSERT_TRUE(locations(&where_).ok());
  }
  void TearDown() override { serviceManagerTool = saved_; }

  std::string calls() { return readWholeFile(state_ / "calls.log"); }
  // Loads the job with a single direct call, without the retries of agent::load. Within the
  // fixture this name hides the namespace's load, hence the qualified calls in the retry test.
  void load() { ASSERT_TRUE(launchctl({"bootstrap", domain(), where_.definitionPath}, kQueryLimit).ok()); }

  TempFolder home_;
  TempFolder state_;
  ScopedEnv homeEnv_;
  ScopedEnv stateEnv_;
  std::string saved_;
  Locations where_;
};

TEST_F(LoginAgent, ComputesLocations) {
  const std::string self = thisExecutable();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(where_.agentPath, self);
  const std::filesystem::path agent(self);
  // Three steps up: an agent at /A/B/C/agent gives the host path /A/MacOS/Kestrovane.
  EXPECT_EQ(where_.hostPath, (agent.parent_path().parent_path().parent_path() / "MacOS/Kestrovane").string());
  EXPECT_EQ(where_.definitionPath, home_.path() + "/Library/LaunchAgents/com.orvantic.kestrovane.agent.plist");
  EXPECT_EQ(domain(), "gui/" + std::to_string(::getuid()));

  // An empty HOME counts as undefined. This object ends before the fixture's own, so the two
  // restore in reverse order.
  ScopedEnv noHome("HOME", "");
  Locations none;
  EXPECT_EQ(locations(&none).message(), "$HOME is not defined");
}

TEST_F(LoginAgent, InstallRefusesAnAgentOutsideABundle) {
  EXPECT_EQ(install().message(), "install the packaged application before enabling its agent");
  // The refusal has to come before any side effect: no folder made and no call to the service
  // manager.
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library"));
  EXPECT_EQ(calls(), "");
}

TEST_F(LoginAgent, StopUnloadsOnlyItsOwnJob) {
  EXPECT_TRUE(stop().ok());  // nothing installed: nothing to do
  EXPECT_EQ(calls(), "");

  writeFile(where_.definitionPath, definitionText(where_.agentPath));
  EXPECT_TRUE(stop().ok());  // not loaded: the unload fails, the query too
  load();
  EXPECT_TRUE(stop().ok());
  EXPECT_NE(launchctl({"print", "gui/" + std::to_string(::getuid()) + "/com.orvantic.kestrovane.agent"}, kQueryLimit)
                .message(),
            "");

  // The stop above removed the job, so it is loaded again. A failed unload is an error only while
  // the job is still loaded; uninstall stops first and must then keep the definition file.
  load();
  writeFile(state_ / "fail-bootout", "");
  EXPECT_EQ(stop().message(), "exit status 1");  // the job stays loaded
  EXPECT_EQ(uninstall().message(), "exit status 1");
  EXPECT_TRUE(std::filesystem::exists(where_.definitionPath));

  // Ownership is judged by the agent path inside the definition, as the file's place and label are
  // unchanged. The refusal wins although fail-bootout is still in force.
  writeFile(where_.definitionPath, definitionText("/elsewhere/kestrovane-agent"));
  EXPECT_EQ(stop().message(), "refusing to stop another installation");
  EXPECT_EQ(uninstall().message(), "refusing to stop another installation");
  EXPECT_TRUE(std::filesystem::exists(where_.definitionPath));
}

TEST_F(LoginAgent, UninstallRemovesItsOwnDefinition) {
  writeFile(where_.definitionPath, definitionText(where_.agentPath));
  load();
  EXPECT_TRUE(uninstall().ok());
  EXPECT_FALSE(std::filesystem::exists(where_.definitionPath));
  // With no definition left, a second uninstall succeeds.
  EXPECT_TRUE(uninstall().ok());
}

TEST_F(LoginAgent, InspectReportsStateAndForeignDefinitions) {
  AgentStatus s;
  ASSERT_TRUE(inspect(&s).ok());
  EXPECT_FALSE(s.Installed);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Kind, "Agente de inicio de sesión macOS");

  writeFile(where_.definitionPath, definitionText(where_.agentPath));
  ASSERT_TRUE(inspect(&s).ok());
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Running);  // not loaded
  load();
  ASSERT_TRUE(inspect(&s).ok());
  EXPECT_TRUE(s.Running);
  // The job is still loaded, so Running has to follow its reported state and not its mere
  // presence.
  writeFile(state_ / "not-running", "");
  ASSERT_TRUE(inspect(&s).ok());
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Running);

  // The same AgentStatus is reused, so inspect must reset flags that an earlier call set.
  writeFile(where_.definitionPath, definitionText("/elsewhere/kestrovane-agent"));
  ASSERT_TRUE(inspect(&s).ok());
  EXPECT_FALSE(s.Installed);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Kind, "Agente configurado desde otra instalación");
}

TEST_F(LoginAgent, LoadRetriesWhileAnUnloadedLabelIsStillHeld) {
  using Clock = std::chrono::steady_clock;
  auto bootstraps = [this] {
    const std::string log = calls();
    int n = 0;
    for (std::size_t at = log.find("\"bootstrap\""); at != std::string::npos; at = log.find("\"bootstrap\"", at + 1))
      ++n;
    return n;
  };
  // A failed assertion in a lambda leaves only the lambda; the test itself goes on.
  auto unload = [] {
    ASSERT_TRUE(launchctl({"bootout", domain() + "/" + std::string(kAgentLabel)}, kQueryLimit).ok());
  };
  writeFile(where_.definitionPath, definitionText(where_.agentPath));
  load();

  // The label comes free 0.6 s after the unload: the load succeeds on a later attempt.
  writeFile(state_ / "slow-release", "0.6");
  unload();
  auto start = Clock::now();
  EXPECT_TRUE(agent::load(where_.definitionPath, true).ok());
  EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // The fixture's load() is one call, so more than two means at least one failed attempt and a
  // retry.
  EXPECT_GT(bootstraps(), 2);

  // Without an unload just before, exit status 5 is the answer at once.
  unload();
  // slow-release still says 0.6, so the label is held here too; exactly one further attempt shows
  // that nothing was retried.
  const int before = bootstraps();
  EXPECT_EQ(agent::load(where_.definitionPath, false).message(), "exit status 5");
  EXPECT_EQ(bootstraps(), before + 1);

  // A label that stays held fails once the retries' time is up.
  ASSERT_TRUE(agent::load(where_.definitionPath, true).ok());
  // 60 s far outlasts the 700 ms allowed below, so the last attempt's error is what comes back.
  writeFile(state_ / "slow-release", "60");
  unload();
  start = Clock::now();
  EXPECT_EQ(agent::load(where_.definitionPath, true, std::chrono::milliseconds(700)).message(), "exit status 5");
  EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST_F(LoginAgent, ServiceManagerCallsHaveEmptyInputAndALimit) {
  writeFile(where_.definitionPath, definitionText(where_.agentPath));
  load();
  // Both checks are needed: the first proves that the field was logged at all, the second that no
  // call differed.
  EXPECT_NE(calls().find("\"stdinEmpty\": true"), std::string::npos);
  EXPECT_EQ(calls().find("\"stdinEmpty\": false"), std::string::npos);

  writeFile(state_ / "hang", "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(launchctl({"print", "x"}, std::chrono::milliseconds(500)).message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kv::agent
