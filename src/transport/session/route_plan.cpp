#include "transport/session/route_plan.h"

#include "transport/api.h"

namespace kv::transport {

std::string_view routeName(Route route) {
  switch (route) {
    case Route::Direct: return "direct";
    case Route::Relay: return "relay";
    case Route::None: break;
  }
  return "";
}

RoutePlan::RoutePlan(const Config& cfg)
    : forceRelay(cfg.ForceRelay),
      preferRelay(cfg.PreferRelay),
      recovery(cfg.Recovery),
      lastDirect(cfg.Recovery && !cfg.PreferRelay) {}

std::optional<Clock::duration> RoutePlan::callLimit() const {
  if (recovery && recoveryAttempt % 4 != 3) return kRecoveryCallTimeout;
  return std::nullopt;
}

}  // namespace kv::transport
