#include "transport/async/paced_stream.h"

#include <sys/socket.h>

#include <cerrno>

// Some macOS SDKs lack the flag; there SIGPIPE is already off for the socket
// (Asio sets SO_NOSIGPIPE on every socket it opens or accepts on Apple).
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace kv::transport {

namespace asio = boost::asio;

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::size_t sendWithoutWaiting(int socket, asio::const_buffer buffer, boost::system::error_code& ec) {
  for (;;) {
    ssize_t n = ::send(socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = errno == EAGAIN || errno == EWOULDBLOCK ? boost::system::error_code(asio::error::would_block)
                                                 : boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace kv::transport
