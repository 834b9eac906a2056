#include "transport/handshake_peer.h"

namespace kv::transport {

boost::asio::awaitable<HandshakeResult> handshakePeer(ContextPtr context, const SessionIdentity& identity,
                                                      std::string peerKey, AnyStream connection,
                                                      Clock::time_point deadline) {
  ContextPtr limited = Context::withDeadline(context, deadline);
  CancelOnExit release(limited);
  HandshakeResult result =
      co_await handshake(limited, connection, identity.seed, identity.session, std::move(peerKey), identity.host);
  if (result.err) connection.close();
  co_return result;
}

}  // namespace kv::transport
