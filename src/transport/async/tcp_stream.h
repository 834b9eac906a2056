#pragma once

// A connected TCP socket as an AnyStream.
//
// A peer session mixes urgent small packets with bulk video on one
// connection, and what waits in the kernel or in a router's queue cannot be
// overtaken, while what waits in the pump can: the socket is paced to its
// path (link_pacer.h), which its drainDelay reports.

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "transport/async/link_pacer.h"
#include "transport/async/stream.h"

namespace kv::transport {

// Wraps a write's handler so that the bytes the socket took count for
// `pacer`.
template <class Handler>
auto countedWrite(std::shared_ptr<LinkPacer> pacer, Handler handler) {
  return [pacer = std::move(pacer), handler = std::move(handler)](const boost::system::error_code& ec,
                                                                  std::size_t bytes) mutable {
    pacer->wrote(bytes);
    std::move(handler)(ec, bytes);
  };
}

AnyStream tcpStream(boost::asio::ip::tcp::socket socket);

// An endpoint as "host:port", an IPv6 host in brackets ("[::1]:8443").
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kv::transport
