#pragma once

// A connected TCP socket as an AnyStream.
//
// The kernel's queues on the socket are kept short (unsent bytes and the
// receive buffer capped near a few video packets): a peer session mixes
// urgent small packets with bulk video on one connection, and what waits in
// the kernel cannot be overtaken, while what waits in the pump can.

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "transport/async/stream.h"

namespace kv::transport {

AnyStream tcpStream(boost::asio::ip::tcp::socket socket);

// An endpoint as "host:port", an IPv6 host in brackets ("[::1]:8443").
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kv::transport
