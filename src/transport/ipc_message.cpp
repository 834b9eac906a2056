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
  if (!m.Proxy.empty()) w.text("proxy", m.Proxy);
  if (m.Candidates != 0) w.integer("candidates", m.Candidates);
  if (m.RoundTripMs) w.number("roundTripMs", *m.RoundTripMs);
  if (m.PeerAlive) w.boolean("peerAlive", true);
  if (!m.Phase.empty()) w.text("phase", m.Phase);
  if (!m.PhaseState.empty()) w.text("phaseState", m.PhaseState);
  if (m.PhaseMs) w.number("phaseMs", *m.PhaseMs);
  if (!m.Reason.empty()) w.text("reason", m.Reason);
  if (m.ProxyStatus != 0) w.integer("proxyStatus", m.ProxyStatus);
  w.close();
  line += '\n';
  return line;
}

}  // namespace kv::transport
