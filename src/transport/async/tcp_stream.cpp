#include "transport/async/tcp_stream.h"

namespace kv::transport {

AnyStream tcpStream(boost::asio::ip::tcp::socket socket) {
  auto executor = socket.get_executor();
  return AnyStream(executor, std::make_shared<PacedStream<boost::asio::ip::tcp::socket>>(std::move(socket)));
}

}  // namespace kv::transport
