#pragma once

// Runs the development service (tests/devservice) with one session of two
// known identities and drives it: its control routes, the sides' transport
// keys, and event loops that run a body against it in bounded time. Shared
// by the session-layer tests (session_fixture.h adds their assertions) and
// the benchmarks, so it reports a step that went wrong through
// `fixtureFailure` instead of a test framework. The service listens on
// loopback only and exits when its standard input closes, even if the test
// crashes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "support/keys.h"
#include "transport/api.h"
#include "transport/async/context.h"
#include "transport/config.h"
#include "transport/http_client.h"
#include "transport/protocol/identity.h"
#include "transport/service_access.h"
#include "transport/session_identity.h"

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

// How a fixture step that went wrong is reported. Benchmarks stop with the
// message; tests turn it into a failure of the running test
// (session_fixture.h).
inline std::function<void(const std::string&)> fixtureFailure = [](const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
};

// The session the service is started with and its two sides.
inline const std::string kSessionId = "ses_" + std::string(48, 's');
inline const std::string kHostToken = "kvd_" + std::string(48, 'h');
inline const std::string kViewerToken = "kvd_" + std::string(48, 'v');
inline const std::string kHostSeed(32, '\x41');
inline const std::string kViewerSeed(32, '\x42');

inline std::string sessionSpec() { return kSessionId + ":" + kHostToken + ":" + kViewerToken; }

// Each side's identity and service access in the session.
inline SessionIdentityPtr sideIdentity(bool host) {
  return std::make_shared<const SessionIdentity>(SessionIdentity{host ? kHostSeed : kViewerSeed, kSessionId, host});
}
inline ServiceAccessPtr sideAccess(const std::string& origin, bool host) {
  return std::make_shared<const ServiceAccess>(ServiceAccess{origin, host ? kHostToken : kViewerToken, kSessionId});
}

// A side's configuration, for what still starts from one (the route plan).
inline Config sideConfig(const std::string& origin, bool host) {
  Config cfg;
  cfg.Server = origin;
  cfg.Token = host ? kHostToken : kViewerToken;
  cfg.Session = kSessionId;
  cfg.Host = host;
  return cfg;
}

// One call of a control route; a transport error or a non-2xx status is a
// fixture failure. Returns the answer's body.
inline boost::asio::awaitable<std::string> control(ContextPtr ctx, const std::string& origin, std::string method,
                                                   const std::string& path, std::string body = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = origin + path;
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  HttpResponse response;
  Error err = co_await httpClient(ctx->executor()).send(ctx, std::move(request), 1 << 20, &response);
  if (err) fixtureFailure(path + ": " + err.message());
  if (response.status < 200 || response.status >= 300) fixtureFailure(path + ": " + std::to_string(response.status));
  co_return response.body;
}

// Changes the session record the service answers with: `fields` are JSON
// members without braces, e.g. "\"directStatus\":\"relay-only\"".
inline boost::asio::awaitable<void> record(ContextPtr ctx, const std::string& origin, const std::string& fields) {
  co_await control(std::move(ctx), origin, "POST", "/_control/transport",
                   R"({"session":")" + kSessionId + R"(",)" + fields + "}");
}

// Registers both sides' transport keys through the service API, as the
// supervisor does before its first attempt.
inline boost::asio::awaitable<void> registerKeys(ContextPtr ctx, const std::string& origin) {
  for (bool host : {true, false}) {
    std::string key = base64::encode(publicKeyOf(host ? kHostSeed : kViewerSeed));
    Error err =
        co_await api(ctx, "me/transport-key", "POST", R"({"publicKey":")" + key + R"("})", *sideAccess(origin, host));
    if (err) fixtureFailure(err.message());
  }
}

// Runs `body` on an event loop of its own, with `root` a background context
// of that loop, at most `limit`. The root is cancelled once the body ends
// and the loop's idle HTTP connections are closed. False when the body did
// not finish in time; an exception from the body is rethrown.
inline bool runLoop(ContextPtr& root, const std::function<boost::asio::awaitable<void>()>& body,
                    std::chrono::seconds limit) {
  boost::asio::io_context io;
  root = Context::background(io.get_executor());
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
    root->cancel();
  });
  io.run_for(limit);
  httpClient(io.get_executor()).closeIdle();
  if (failure) std::rethrow_exception(failure);
  return finished;
}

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
