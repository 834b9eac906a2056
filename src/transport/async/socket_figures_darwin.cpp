#include "transport/async/socket_figures.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

namespace kv::transport {

// One TCP_CONNECTION_INFO call gives both the bytes held for sending
// (unsent and unacknowledged alike) and the round trips, in milliseconds.
// The kernel keeps no least round trip: the pacer keeps its own from the
// latest samples, which the smoothed average lags and lifts.
bool readSocketFigures(int socket, SocketFigures& out) {
  tcp_connection_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &size) != 0) return false;
  out.queued = info.tcpi_snd_sbbytes;
  out.smoothedRtt = std::chrono::milliseconds(info.tcpi_srtt);
  out.minRtt = {};
  out.latestRtt = std::chrono::milliseconds(info.tcpi_rttcur);
  return true;
}

}  // namespace kv::transport
