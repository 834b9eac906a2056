#pragma once

// A connected TCP socket as an AnyStream.

#include <boost/asio/ip/tcp.hpp>

#include "transport/async/stream.h"

namespace kv::transport {

AnyStream tcpStream(boost::asio::ip::tcp::socket socket);

}  // namespace kv::transport
