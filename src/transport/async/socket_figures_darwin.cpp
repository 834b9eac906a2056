#include "transport/async/socket_figures.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

namespace kv::transport {

// The bytes held for sending (SO_NWRITE: unsent and unacknowledged) and the
// smoothed round trip (TCP_CONNECTION_INFO). The kernel keeps no least round
// trip: the pacer keeps its own from the smoothed one.
bool readSocketFigures(int socket, SocketFigures& out) {
  tcp_connection_info info{};
  socklen_t size = sizeof info;
  int queued = 0;
  socklen_t queuedSize = sizeof queued;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &size) != 0 ||
      ::getsockopt(socket, SOL_SOCKET, SO_NWRITE, &queued, &queuedSize) != 0) {
    return false;
  }
  out.queued = queued > 0 ? static_cast<std::size_t>(queued) : 0;
  out.smoothedRtt = std::chrono::milliseconds(info.tcpi_srtt);
  out.minRtt = {};
  return true;
}

}  // namespace kv::transport
