/*
 * Checks the decisions a RoutePlan gives after scripted histories of attempts, failures, sessions
 * and network changes. Each table row pairs a Config with a list of Event closures and an Answers
 * value; the loop builds a fresh plan from the Config, applies the events in order and only then
 * compares the getters with the Answers. The events are what moves a plan along, so the order
 * within a row is part of the case. Two short tests cover the peer key length and the route names.
 */
#include "transport/session/route_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "transport/api.h"
#include "transport/errors.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

// Thirty-two characters pass as a whole peer key; OnlyAWholePeerKeyIsResumed uses a five-character
// one that does not.
const std::string kPeer(32, 'p');

using Event = std::function<void(RoutePlan&)>;

Event start() {
  return [](RoutePlan& plan) { plan.startAttempt(); };
}
Event connectedOver(Route route) {
  // The route is captured by value because the closure runs later, after this function has
  // returned.
  return [route](RoutePlan& plan) { plan.connected(route, kPeer); };
}
Event fail(Route route, Error error) {
  return [route, error](RoutePlan& plan) { plan.failed(route, error); };
}
Event ended() {
  return [](RoutePlan& plan) { plan.sessionEnded(); };
}
Event networkChanged() {
  return [](RoutePlan& plan) { plan.networkChanged(); };
}
// `count` attempts that each fail over `route` with `error`.
std::vector<Event> failing(int count, Route route, const Error& error) {
  // Each failure is a start followed by a fail, with no start after the last one. failing(3, ...)
  // therefore gives six events and leaves the plan at attempt 2, since the first start is attempt
  // 0.
  std::vector<Event> events;
  for (int i = 0; i < count; ++i) {
    events.push_back(start());
    events.push_back(fail(route, error));
  }
  return events;
}
// Appends to its own copy of `a`, so a row can chain a prefix, a run of failures and a closing
// start() without changing the operands.
std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The flags are positional: starting(false, true, true) is a recovering viewer that prefers the
// relay. Check the order when adding a row, as swapped booleans still compile.
Config starting(bool host, bool recovery = false, bool preferRelay = false, bool forceRelay = false) {
  Config cfg;
  cfg.Host = host;
  cfg.Recovery = recovery;
  cfg.PreferRelay = preferRelay;
  cfg.ForceRelay = forceRelay;
  return cfg;
}

// What the plan answers after a sequence of events. The cases name only the
// answers that differ from these.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct Answers {
  // The rows use designated initialisers, which must follow the order of declaration, so moving a
  // field here can stop rows from compiling.
  std::int64_t attempt = 0;
  bool resumeFirst = false;
  bool resumeWhenRecordFails = false;
  bool tryDirect = true;
  bool listenFirst = false;
  Clock::duration budget = kDirectBudget;  // for a record whose peer is ready
  bool redial = false;
  // Empty means the attempt's calls have no limit, which is also what the long attempts of a
  // recovery expect.
  std::optional<Clock::duration> callLimit;
  // The delay after attempt 0. It doubles with the attempt number, 300, 600, 1200 and 2400 ms, and
  // stays there; the recovering rows expect 300 ms, 600 ms and then 1 s.
  Clock::duration retry = 300ms;
};

TEST(RoutePlan, AnswersAfterEachSequenceOfEvents) {
  // Carries both codes in one error, so the plan can tell a relay peer that did not answer from
  // other relay failures.
  const Error peerWait = Error::join({errRelayPeerWait, errTimeout});
  // The 403 stands for a refusal that ends resuming, the 503 below for a failure that merely leads
  // to another attempt.
  const Error refused = Error::of<StatusError>(403);
  const Error unavailable = Error::of<StatusError>(503);
  struct Case {
    const char* name;
    Config cfg;
    std::vector<Event> events;
    Answers expected;
  };
  // A start() after failing(n, ...) brings the plan to attempt n: three failures use attempts 0, 1
  // and 2, and the next start is the long attempt 3. Rows without that start look at the plan
  // between a failure and the next attempt.
  const std::vector<Case> cases = {
      // What the configuration starts with.
      {"host, no preferences", starting(true), {start()}, {.listenFirst = true}},
      {"viewer, no preferences", starting(false), {start()}, {}},
      {"prefer the relay", starting(true, false, true), {start()}, {.tryDirect = false}},
      {"force the relay", starting(true, false, false, true), {start()}, {.tryDirect = false}},
      {"recovering from the start, as after a direct session",
       starting(true, true),
       {start()},
       {.listenFirst = true,
        .budget = kDirectLongBudget,
        .redial = true,
        .callLimit = kRecoveryCallTimeout,
        .retry = 300ms}},
      {"recovering, preferring the relay",
       starting(false, true, true),
       {start()},
       {.tryDirect = false, .callLimit = kRecoveryCallTimeout}},

      // Attempt numbers and the back-off.
      {"back-off doubles", starting(false), failing(3, Route::Direct, unavailable), {.attempt = 2, .retry = 1200ms}},
      {"back-off stops at 2.4 s",
       starting(false),
       failing(6, Route::Relay, unavailable),
       {.attempt = 5, .retry = 2400ms}},
      {"a network change numbers the next attempt 0",
       starting(false),
       failing(3, Route::Relay, unavailable) + std::vector<Event>{networkChanged(), start()},
       {.attempt = 0}},

      // While recovering, every fourth attempt is a long one.
      {"recovering: attempt 2 is short",
       starting(false, true, true),
       failing(2, Route::None, unavailable) + std::vector{start()},
       {.attempt = 2, .tryDirect = false, .callLimit = kRecoveryCallTimeout, .retry = 1s}},
      {"recovering: attempt 3 is long",
       starting(false, true, true),
       failing(3, Route::None, unavailable) + std::vector{start()},
       {.attempt = 3, .tryDirect = false, .retry = 1s}},
      {"recovering: attempt 7 is long",
       starting(false, true, true),
       failing(7, Route::None, unavailable) + std::vector{start()},
       {.attempt = 7, .tryDirect = false, .retry = 1s}},
      {"not recovering: no attempt is limited",
       starting(false),
       failing(2, Route::None, unavailable) + std::vector{start()},
       {.attempt = 2, .retry = 1200ms}},

      // After a connected session.
      {"over the relay: resume first, then attempts from 1",
       starting(false),
       {start(), connectedOver(Route::Relay), ended(), start()},
       {.attempt = 1,
        .resumeFirst = true,
        .resumeWhenRecordFails = true,
        .tryDirect = false,
        .callLimit = kRecoveryCallTimeout,
        .retry = 600ms}},
      {"no resume while the session still runs",
       starting(false),
       {start(), connectedOver(Route::Relay)},
       {.tryDirect = false, .callLimit = kRecoveryCallTimeout}},
      {"directly: the direct route again, with the long budget, dialling until it is spent",
       starting(true),
       {start(), connectedOver(Route::Direct), ended(), start()},
       {.attempt = 1,
        .resumeWhenRecordFails = true,
        .listenFirst = true,
        .budget = kDirectLongBudget,
        .redial = true,
        .callLimit = kRecoveryCallTimeout,
        .retry = 600ms}},
      {"a terminal refusal closes the resume window",
       starting(false),
       {start(), connectedOver(Route::Relay), ended(), start(), fail(Route::None, refused)},
       {.attempt = 1, .tryDirect = false, .callLimit = kRecoveryCallTimeout, .retry = 600ms}},

      // The relay preference after a failed relay attempt.
      {"not recovering: any relay failure drops it",
       starting(false, false, true),
       failing(1, Route::Relay, peerWait),
       {}},
      {"recovering: another relay failure drops it",
       starting(false, true, true),
       failing(1, Route::Relay, unavailable),
       {.callLimit = kRecoveryCallTimeout}},
      {"recovering: a peer that did not answer keeps it",
       starting(false),
       std::vector{start(), connectedOver(Route::Relay), ended()} + failing(3, Route::Relay, peerWait),
       {.attempt = 3, .resumeFirst = true, .resumeWhenRecordFails = true, .tryDirect = false, .retry = 1s}},
      {"recovering: after the long attempt 3, attempt 4 tries the direct route again",
       starting(false),
       std::vector{start(), connectedOver(Route::Relay), ended()} + failing(4, Route::Relay, peerWait),
       {.attempt = 4, .resumeWhenRecordFails = true, .callLimit = kRecoveryCallTimeout, .retry = 1s}},
      {"recovering: attempt 0 after a network change keeps it",
       starting(false),
       std::vector{start(), connectedOver(Route::Relay), ended(), networkChanged()} +
           failing(1, Route::Relay, peerWait),
       {.resumeFirst = true, .resumeWhenRecordFails = true, .tryDirect = false, .callLimit = kRecoveryCallTimeout}},
      {"a failure elsewhere leaves it",
       starting(false, true, true),
       failing(1, Route::None, unavailable),
       {.tryDirect = false, .callLimit = kRecoveryCallTimeout}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plan for each row, so no history leaks from one case into the next.
    RoutePlan plan(c.cfg);
    for (const Event& event : c.events) event(plan);
    const Answers& want = c.expected;
    EXPECT_EQ(plan.attempt(), want.attempt);
    EXPECT_EQ(plan.resumeFirst(), want.resumeFirst);
    EXPECT_EQ(plan.resumeWhenRecordFails(), want.resumeWhenRecordFails);
    // The peer is compared only where a resume is expected; the other rows leave its value open.
    if (want.resumeFirst || want.resumeWhenRecordFails) {
      EXPECT_EQ(plan.resumePeer(), kPeer);
    }
    EXPECT_EQ(plan.tryDirect(), want.tryDirect);
    EXPECT_EQ(plan.listenFirst(), want.listenFirst);
    EXPECT_EQ(plan.directBudget("ready"), want.budget);
    // The long budget is expected for a pending record in each row, whatever the configuration,
    // which is why Answers has no field for it.
    EXPECT_EQ(plan.directBudget("pending"), kDirectLongBudget);
    EXPECT_EQ(plan.redialDirect(), want.redial);
    // Compares optionals, so an empty limit differs from a limit of any length, zero included.
    EXPECT_EQ(plan.callLimit(), want.callLimit);
    EXPECT_EQ(plan.retryDelay(), want.retry);
  }
}

TEST(RoutePlan, OnlyAWholePeerKeyIsResumed) {
  RoutePlan partial(starting(false));
  partial.startAttempt();
  // The table shows a session over this route being resumed, so the key's length is what keeps
  // both answers false here.
  partial.connected(Route::Relay, "short");
  partial.sessionEnded();
  EXPECT_FALSE(partial.resumeFirst());
  EXPECT_FALSE(partial.resumeWhenRecordFails());
}

TEST(RoutePlan, RouteNames) {
  EXPECT_EQ(routeName(Route::Direct), "direct");
  EXPECT_EQ(routeName(Route::Relay), "relay");
  // No route has an empty name rather than a word of its own.
  EXPECT_EQ(routeName(Route::None), "");
}

}  // namespace
}  // namespace kv::transport
