#pragma once

// What the session-layer tests add to the development-service fixture: its
// failures as test failures, and a test fixture whose body runs against the
// service, with an output for each side and both sides' connection attempt
// at once.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>

#include "support/devservice_fixture.h"
#include "support/output_capture.h"
#include "transport/async/context.h"
#include "transport/config.h"
#include "transport/session/connect.h"

namespace kv::transport::testing {

// Inside a test, a fixture step that went wrong fails the running test.
inline const bool kFixtureFailuresFailTests = [] {
  fixtureFailure = [](const std::string& what) { ADD_FAILURE() << what; };
  return true;
}();

// A test against one development service, whose body runs on an event loop
// of its own under `root_`. `service()` is the derived fixture's: one per
// suite, or one per test where each test needs a service of its own.
class ServiceTest : public ::testing::Test {
 protected:
  virtual DevService& service() = 0;

  // Runs `body` at most `limit`; the test fails when it does not finish.
  void run(const std::function<boost::asio::awaitable<void>()>& body, std::chrono::seconds limit) {
    ASSERT_TRUE(runLoop(root_, body, limit)) << "test body did not finish in time";
  }

  boost::asio::awaitable<std::string> control(std::string method, const std::string& path, std::string body = {}) {
    co_return co_await testing::control(root_, service().origin(), std::move(method), path, std::move(body));
  }
  boost::asio::awaitable<void> record(const std::string& fields) {
    co_await testing::record(root_, service().origin(), fields);
  }
  boost::asio::awaitable<void> registerKeys() { co_await testing::registerKeys(root_, service().origin()); }

  Config side(bool host) { return sideConfig(service().origin(), host); }
  SessionIdentityPtr identity(bool host) { return sideIdentity(host); }
  ServiceAccessPtr access(bool host) { return sideAccess(service().origin(), host); }
  OutputCapture& output(bool host) { return host ? hostOutput_ : viewerOutput_; }

  // One side's attempt under `root_`, with its plan.
  boost::asio::awaitable<ConnectResult> connectSide(bool host, RoutePlan& plan) {
    co_return co_await connect(root_, identity(host), access(host), plan, output(host));
  }
  // Host and viewer attempt at once, each with its own plan.
  boost::asio::awaitable<std::tuple<ConnectResult, ConnectResult>> connectBoth(RoutePlan& hostPlan,
                                                                               RoutePlan& viewerPlan) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (connectSide(true, hostPlan) && connectSide(false, viewerPlan));
  }

  ContextPtr root_;
  // What each side tells its host application, phases included.
  OutputCapture hostOutput_{{.diagnostics = true}};
  OutputCapture viewerOutput_{{.diagnostics = true}};
};

}  // namespace kv::transport::testing
