#pragma once

// The route policy: what the supervisor carries from one connection attempt
// to the next, and the answers each attempt asks of it. It starts from the
// configuration's route preferences and changes only through the events the
// supervisor reports; the attempt itself (connect.h) only asks.
//
// - Attempts are numbered from 0, again after a connected session ended
//   (the next one is 1) and after a network change (the next one is 0).
// - Every fourth attempt (numbers 3, 7, 11, ...) is a long one: while
//   recovering, the other three give each service call 2 seconds instead of
//   the client's 5, and the attempt after a long one tries the direct route
//   again even when the relay's peer did not answer.
// - After a connected session the route that worked is tried first (over
//   the relay: resuming with the remembered peer for 30 seconds, without
//   asking the service), and the session is recovering from then on.
// - A failed relay attempt drops the relay preference (see `failed`); a
//   terminal refusal closes the resume window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/async/clock.h"
#include "transport/async/error.h"
#include "transport/config.h"

namespace kv::transport {

enum class Route { None, Direct, Relay };

// "direct" or "relay", as the "connected" state names the route.
std::string_view routeName(Route route);

inline constexpr std::chrono::seconds kResumeWindow{30};
inline constexpr std::chrono::seconds kDirectBudget{3};
inline constexpr std::chrono::seconds kDirectLongBudget{8};

class RoutePlan {
 public:
  // The preferences the configuration line starts with: ForceRelay,
  // PreferRelay, Recovery and the role.
  explicit RoutePlan(const Config& cfg);

  // ---- events, in the order the supervisor reports them ----

  // An attempt begins; it takes the next number.
  void startAttempt();
  // The attempt connected over `route` to the peer with the 32-byte key `peer`.
  void connected(Route route, const std::string& peer);
  // The attempt failed; `route` is the one last tried (None before any).
  void failed(Route route, const Error& error);
  // The connected session's exchange ended: the relay's peer may be resumed
  // for kResumeWindow, and the attempts count from 0 again.
  void sessionEnded();
  // A network change ended the attempt or the wait after it: the next
  // attempt is number 0.
  void networkChanged();

  // ---- questions ----

  // Resume over the relay with the remembered peer before anything else.
  bool resumeFirst() const;
  // Resume with the remembered peer when the session record cannot be had.
  bool resumeWhenRecordFails() const;
  // The peer to resume with (its 32-byte key), while it may be resumed.
  const std::string& resumePeer() const { return peer_; }
  // This side opens its direct listener before asking for the record.
  bool listenFirst() const;
  // The direct route is tried at all.
  bool tryDirect() const;
  // The time the direct route gets, by the record's directStatus: long while
  // the peer is still setting its side up ("pending") or while recovering a
  // direct session, short otherwise.
  Clock::duration directBudget(std::string_view status) const;
  // While recovering a direct session, the candidates are dialled again
  // until the budget is spent.
  bool redialDirect() const;
  // The limit of each service call in this attempt, tighter than the
  // client's own while recovering (except on a long attempt).
  std::optional<Clock::duration> callLimit() const;
  // The back-off after this attempt: 300 ms doubling up to 2.4 s, never
  // more than 1 s while recovering.
  Clock::duration retryDelay() const;

  std::int64_t attempt() const { return attempt_; }

 private:
  static bool longAttempt(std::int64_t number) { return number % 4 == 3; }
  bool resumable() const;

  bool host_;
  bool forceRelay_;
  bool preferRelay_;
  bool recovery_;
  bool lastDirect_;
  std::int64_t attempt_ = 0;  // the current attempt's number
  std::int64_t next_ = 0;     // the next attempt's
  std::string peer_;          // the last connected peer's key; empty until one connected
  Clock::time_point resumeUntil_{};
};

}  // namespace kv::transport
