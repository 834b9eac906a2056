/*
 * Drives the agent's command line through agentMain and compares the exit status and both output
 * streams exactly. The first argument selects the operation, and what follows is ignored or handed
 * on depending on that operation. Failures give status 1 and a prefixed line on the error stream.
 */
#include "agent/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace kv::agent {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

struct Result {
  int status;
  std::string out;
  std::string err;
};

// Temporary files stand in for stdout and stderr. Both are read and closed after agentMain
// returns, so every call starts with empty streams.
Result runAgent(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = agentMain(args, out, err);
  return {status, testing::readAndClose(out), testing::readAndClose(err)};
}

TEST(AgentMain, OnlyExactOperationNamesAreKnown) {
  for (const char* name : {"", "--STATUS", "-status", "---status", "status", "--status=1", "--status ",
                           "--build-info=x", "--runs", "--provision=1", "help"}) {
    // The valid second argument shows that an unknown first one is not skipped in favour of a
    // later match.
    const Result r = runAgent({name, "--status"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "Kestrovane agent: unknown agent operation\n") << name;
  }
}

TEST(AgentMain, StatusIsTheDefaultAndIgnoresFurtherArguments) {
  TempFolder home;
  ScopedEnv env("HOME", home.path());
  // The accented letter is spelled as its two UTF-8 bytes. The "n" after it is no hex digit, so it
  // ends the escape.
  const std::string expected =
      "{\"installed\":false,\"running\":false,\"kind\":\"Agente de inicio de sesi\xC3\xB3n macOS\"}\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--status"}, {"--status", "--install", "x"}}) {
    const Result r = runAgent(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
  ScopedEnv noHome("HOME", "");
  const Result r = runAgent({"--status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Kestrovane agent: $HOME is not defined\n");
}

TEST(AgentMain, PrintsBuildInformation) {
  const Result r = runAgent({"--build-info", "ignored"});
  EXPECT_EQ(r.status, 0);
  const std::string prefix = R"({"arch":"amd64","platform":"linux","product":"kestrovane-agent","sourceSha256":")";
  // 64 hash digits plus 3 closing characters: quote, brace and newline.
  ASSERT_EQ(r.out.size(), prefix.size() + 64 + 3) << r.out;
  EXPECT_EQ(r.out.substr(0, prefix.size()), prefix);
  EXPECT_EQ(r.out.substr(prefix.size() + 64), "\"}\n");
  // The search starts at the first digit and must stop at the closing quote, 64 places on, which
  // proves that all the digits are lower-case hex.
  EXPECT_EQ(r.out.find_first_not_of("0123456789abcdef", prefix.size()), prefix.size() + 64);
}

TEST(AgentMain, ProvisioningTakesEveryFollowingArgument) {
  // Without a token there is nothing to provision, which counts as success and prints nothing.
  Result r = runAgent({"--provision"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  r = runAgent({"--provision", "--token", "kvp_1", "--server", "https://kv.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kestrovane agent: deployment token must look like kvp_ followed by 48 hex characters\n");
  r = runAgent({"--provision", "--bogus"});
  EXPECT_EQ(r.err, "Kestrovane agent: invalid provisioning arguments\n");
}

}  // namespace
}  // namespace kv::agent
