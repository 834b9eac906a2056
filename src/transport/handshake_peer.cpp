/*
 * Runs the secure handshake under a context limited by the deadline and closes the connection if
 * it fails.
 */
#include "transport/handshake_peer.h"

namespace kv::transport {

boost::asio::awaitable<HandshakeResult> handshakePeer(ContextPtr context, std::string seed, std::string peerKey,
                                                      const Config& cfg, AnyStream connection,
                                                      Clock::time_point deadline) {
  ContextPtr limited = Context::withDeadline(context, deadline);
  CancelOnExit release(limited);
  // `connection` is passed without a move because the failure path below still needs it.
  HandshakeResult result =
      co_await handshake(limited, connection, std::move(seed), cfg.Session, std::move(peerKey), cfg.Host);
  if (result.err) connection.close();
  co_return result;
}

}  // namespace kv::transport
