#include "transport/session/route_plan.h"

#include <algorithm>

#include "transport/api.h"
#include "transport/errors.h"
#include "transport/protocol/identity.h"

namespace kv::transport {

using namespace std::chrono_literals;

std::string_view routeName(Route route) {
  switch (route) {
    case Route::Direct: return "direct";
    case Route::Relay: return "relay";
    case Route::None: break;
  }
  return "";
}

RoutePlan::RoutePlan(const Config& cfg)
    : host_(cfg.Host),
      forceRelay_(cfg.ForceRelay),
      preferRelay_(cfg.PreferRelay),
      recovery_(cfg.Recovery),
      lastDirect_(cfg.Recovery && !cfg.PreferRelay) {}

void RoutePlan::startAttempt() { attempt_ = next_++; }

void RoutePlan::connected(Route route, const std::string& peer) {
  preferRelay_ = route != Route::Direct;
  lastDirect_ = route == Route::Direct;
  recovery_ = true;
  peer_ = peer;
}

void RoutePlan::failed(Route route, const Error& error) {
  if (isTerminal(error)) resumeUntil_ = {};
  if (route != Route::Relay) return;
  // While recovering, a relay whose peer did not answer stays preferred,
  // but the attempt after a long one tries the direct route again.
  if (!recovery_ || !error.is(errRelayPeerWait) || longAttempt(attempt_ - 1)) preferRelay_ = false;
}

void RoutePlan::sessionEnded() {
  if (peer_.size() == kPublicKeySize) resumeUntil_ = Clock::now() + kResumeWindow;
  attempt_ = 0;
  next_ = 1;
}

void RoutePlan::networkChanged() { next_ = 0; }

bool RoutePlan::resumable() const { return peer_.size() == kPublicKeySize && Clock::now() < resumeUntil_; }

bool RoutePlan::resumeFirst() const { return recovery_ && preferRelay_ && resumable(); }

bool RoutePlan::resumeWhenRecordFails() const { return recovery_ && resumable(); }

bool RoutePlan::listenFirst() const { return host_ && tryDirect(); }

bool RoutePlan::tryDirect() const { return !forceRelay_ && !preferRelay_; }

bool RoutePlan::redialDirect() const { return recovery_ && lastDirect_; }

Clock::duration RoutePlan::directBudget(std::string_view status) const {
  return status == "pending" || redialDirect() ? Clock::duration(kDirectLongBudget) : Clock::duration(kDirectBudget);
}

std::optional<Clock::duration> RoutePlan::callLimit() const {
  if (recovery_ && !longAttempt(attempt_)) return kRecoveryCallTimeout;
  return std::nullopt;
}

Clock::duration RoutePlan::retryDelay() const {
  static constexpr Clock::duration kDelays[] = {300ms, 600ms, 1200ms, 2400ms};
  const Clock::duration delay = kDelays[attempt_ <= 0 ? 0 : attempt_ >= 3 ? 3 : attempt_];
  return recovery_ ? std::min<Clock::duration>(delay, 1s) : delay;
}

}  // namespace kv::transport
