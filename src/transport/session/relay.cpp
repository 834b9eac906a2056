#include "transport/session/relay.h"

#include "transport/diagnostics.h"
#include "transport/errors.h"
#include "transport/handshake_peer.h"
#include "transport/http_client.h"
#include "transport/session/relay_carrier.h"
#include "transport/session/view_lease.h"

namespace kv::transport {

boost::asio::awaitable<HandshakeResult> connectRelay(ContextPtr context, std::string seed, std::string peerKey,
                                                     Config cfg) {
  ContextPtr dial = Context::withTimeout(context, kRelayDialTimeout);
  CancelOnExit releaseDial(dial);

  RelayOpening opening;
  PhaseFinisher dialPhase = beginPhase(phase::kRelayDial, cfg);
  Error dialed = co_await openRelay(dial, Clock::now() + HttpClient::kRequestTimeout, context, cfg,
                                    cfg.viewLease != nullptr, emitViewLeaseGranted, &opening);
  dialPhase(dialed);
  if (dialed) co_return HandshakeResult{nullptr, dialed};

  PhaseFinisher handshakePhase = beginPhase(phase::kRelayHandshake, cfg);
  HandshakeResult result = co_await handshakePeer(context, std::move(seed), std::move(peerKey), cfg,
                                                  std::move(*opening.stream), Clock::now() + kRelayHandshakeTimeout);
  handshakePhase(result.second);
  if (result.second) {
    opening.carrier->close();
    if (isTimeout(result.second)) result.second = Error::join({errRelayPeerWait, result.second});
    co_return result;
  }
  if (opening.viewLeases) cfg.viewLease->set(opening.carrier);
  co_return result;
}

}  // namespace kv::transport
