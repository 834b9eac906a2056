#pragma once

// Runs the development service (tests/devservice) for a test suite and lets
// tests drive it over its control routes. The service listens on loopback
// only and exits when its standard input closes, even if the test crashes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"
#include "transport/async/context.h"
#include "transport/http_client.h"

extern char** environ;

namespace kv::transport::testing {

inline std::string devservicePath() { return std::string(KV_SOURCE_DIR) + "/tests/devservice/devservice.py"; }

class DevService {
 public:
  // `sessions`: "ID:HOST_TOKEN:VIEWER_TOKEN" entries.
  explicit DevService(const std::vector<std::string>& sessions) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"/usr/bin/python3", devservicePath(), "--port", "0"};
    for (const std::string& s : sessions) {
      args.push_back("--session");
      args.push_back(s);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // First line: {"host":"127.0.0.1","port":N}
    std::string line;
    char c;
    while (line.size() < 200 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    json::Value value;
    if (json::parse(line, &value).ok()) {
      for (const auto& [key, member] : value.members) {
        if (key == "port") port_ = std::stoi(member.text);
      }
    }
  }
  ~DevService() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return port_ > 0; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Runs one coroutine to completion on `io` (bounded in time).
template <class Awaitable>
void runOn(boost::asio::io_context& io, Awaitable awaitable) {
  io.restart();
  boost::asio::co_spawn(io, std::move(awaitable), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(30));
}

}  // namespace kv::transport::testing
