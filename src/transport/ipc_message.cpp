#include "transport/ipc_message.h"

#include "common/json.h"

namespace kv::transport {

std::string serializeMessage(const Message& m) {
  std::string line;
  json::ObjectWriter w(line);
  if (m.ID != 0) w.unsignedInteger("id", m.ID);
  w.text("kind", m.Kind);
  if (!m.Data.empty()) w.text("data", m.Data);
  if (m.Size != 0) w.integer("size", m.Size);
  if (!m.State.empty()) w.text("state", m.State);
  if (!m.Transport.empty()) w.text("transport", m.Transport);
  if (m.ViewLease) w.boolean("viewLease", true);
  if (!m.Verification.empty()) w.text("verification", m.Verification);
  if (!m.Proxy.empty()) w.text("proxy", m.Proxy);
  if (m.Candidates != 0) w.integer("candidates", m.Candidates);
  if (m.RoundTripMs) w.number("roundTripMs", *m.RoundTripMs);
  if (m.PeerAlive) w.boolean("peerAlive", true);
  if (!m.Phase.empty()) w.text("phase", m.Phase);
  if (!m.PhaseState.empty()) w.text("phaseState", m.PhaseState);
  if (m.PhaseMs) w.number("phaseMs", *m.PhaseMs);
  if (!m.Reason.empty()) w.text("reason", m.Reason);
  if (m.ProxyStatus != 0) w.integer("proxyStatus", m.ProxyStatus);
  if (m.RateBps) w.integer("rateBps", *m.RateBps);
  if (m.AppLimited) w.boolean("appLimited", *m.AppLimited);
  if (m.MinRttMs) w.number("minRttMs", *m.MinRttMs);
  if (m.SmoothedRttMs) w.number("smoothedRttMs", *m.SmoothedRttMs);
  if (m.PendingBytes) w.integer("pendingBytes", *m.PendingBytes);
  if (m.SocketBytes) w.integer("socketBytes", *m.SocketBytes);
  w.close();
  line += '\n';
  return line;
}

}  // namespace kv::transport
