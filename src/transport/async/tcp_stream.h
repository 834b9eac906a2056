#pragma once

// A connected TCP socket as an AnyStream, paced to its path (paced_stream.h).

#include <boost/asio/ip/tcp.hpp>

#include "transport/async/paced_stream.h"
#include "transport/async/stream.h"

namespace kv::transport {

AnyStream tcpStream(boost::asio::ip::tcp::socket socket);

}  // namespace kv::transport
