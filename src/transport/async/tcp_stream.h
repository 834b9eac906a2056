#pragma once

// A connected TCP socket as an AnyStream.
//
// The kernel's queues on the socket are kept short (unsent bytes and the
// receive buffer capped near a few video packets): a peer session mixes
// urgent small packets with bulk video on one connection, and what waits in
// the kernel cannot be overtaken, while what waits in the pump can.

#include <boost/asio/ip/tcp.hpp>

#include "transport/async/stream.h"

namespace kv::transport {

AnyStream tcpStream(boost::asio::ip::tcp::socket socket);

}  // namespace kv::transport
