#pragma once

// The relay's WebSocket: Beast's stream over an AnyStream (the dialled
// connection, or an in-memory pipe). Beast finds these hooks by argument
// lookup wherever it tears the stream down, so every file that instantiates
// a WebSocket over an AnyStream includes this header.

#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <utility>

#include "transport/async/stream.h"
#include "transport/session/relay_carrier.h"

namespace kv::transport {

using RelayWebSocket = boost::beast::websocket::stream<AnyStream>;

// Makes the carrier over `ws`, a WebSocket whose upgrade succeeded, bound
// to a child of `context`, and starts its reader: a view-lease carrier with
// `leases` (grants go to `proof`), a plain one otherwise.
RelayOpening startRelayCarrier(const ContextPtr& context, std::unique_ptr<RelayWebSocket> ws, bool leases,
                               LeaseProof proof);

// Teardown just closes the stream: the closing handshake, when there is one,
// has already happened.
inline void teardown(boost::beast::role_type, AnyStream& stream, boost::system::error_code& ec) {
  stream.close();
  ec = {};
}

inline void beast_close_socket(AnyStream& stream) { stream.close(); }

template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& stream, Handler&& handler) {
  stream.close();
  boost::asio::post(stream.get_executor(),
                    [handler = std::forward<Handler>(handler)]() mutable { handler(boost::system::error_code{}); });
}

}  // namespace kv::transport
