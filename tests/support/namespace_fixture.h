#pragma once

// Helpers for tests that run in a private network namespace: the `ip` tool,
// the interface list of the current namespace, and the veth pair of the
// direct-route tests and benchmark.

#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kv::transport::testing {

// Runs `ip` with the given arguments inside this thread's namespace; true
// when it exits with status 0 within a few seconds.
inline bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

inline std::vector<std::string> interfaceNames() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = if_nameindex()) {
    for (struct if_nameindex* it = list; it->if_index != 0; ++it) names.emplace_back(it->if_name);
    if_freenameindex(list);
  }
  return names;
}

// Turns this thread's fresh namespace into the direct route's two-address
// network: loopback up and a veth pair kv0/kv1 with 10.77.0.1/24 and
// 10.77.0.2/24, both up. Returns the arguments of the first `ip` step that
// failed, or "" when every step succeeded.
inline std::string setUpVethPair() {
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "lo", "up"},
      {"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"},
      {"addr", "add", "10.77.0.1/24", "dev", "kv0"},
      {"addr", "add", "10.77.0.2/24", "dev", "kv1"},
      {"link", "set", "kv0", "up"},
      {"link", "set", "kv1", "up"},
  };
  for (const std::vector<std::string>& step : steps) {
    if (ip(step)) continue;
    std::string text = "ip";
    for (const std::string& arg : step) text += " " + arg;
    return text;
  }
  return {};
}

}  // namespace kv::transport::testing
