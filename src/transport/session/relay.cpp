#include "transport/session/relay.h"

#include "transport/diagnostics.h"
#include "transport/errors.h"
#include "transport/handshake_peer.h"
#include "transport/http_client.h"
#include "transport/session/relay_dial.h"
#include "transport/session/view_lease.h"

namespace kv::transport {

boost::asio::awaitable<ConnectResult> connectRelay(ContextPtr context, const SessionIdentity& identity,
                                                   std::string peerKey, const ServiceAccess& access, HostOutput& output,
                                                   bool viewLeases) {
  ContextPtr dial = Context::withTimeout(context, kRelayDialTimeout);
  CancelOnExit releaseDial(dial);

  RelayOpening opening;
  PhaseFinisher dialPhase = output.phase(phase::kRelayDial);
  RelayDialOptions options{.deadline = Clock::now() + HttpClient::kRequestTimeout,
                           .wantLeases = viewLeases,
                           .proof = [&output](std::uint64_t id) { output.leaseGranted(id); }};
  Error dialed = co_await openRelay(dial, context, access, std::move(options), &opening);
  dialPhase(dialed);
  if (dialed) co_return ConnectResult{.route = Route::Relay, .err = dialed};

  PhaseFinisher handshakePhase = output.phase(phase::kRelayHandshake);
  auto [channel, err] = co_await handshakePeer(context, identity, std::move(peerKey), std::move(*opening.stream),
                                               Clock::now() + kRelayHandshakeTimeout);
  handshakePhase(err);
  if (err) {
    opening.carrier->close();
    if (isTimeout(err)) err = Error::join({errRelayPeerWait, err});
    co_return ConnectResult{.route = Route::Relay, .err = err};
  }
  co_return ConnectResult{
      .channel = channel, .route = Route::Relay, .requester = opening.viewLeases ? opening.carrier : nullptr};
}

}  // namespace kv::transport
