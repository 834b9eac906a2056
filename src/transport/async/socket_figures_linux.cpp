/*
 * Fills the figures from two kernel queries, TCP_INFO for round trips and SIOCOUTQ for
 * unacknowledged bytes, and writes to `out` only once both have succeeded.
 */
#include "transport/async/socket_figures.h"

#include <linux/sockios.h>
#include <linux/tcp.h>  // the kernel's tcp_info: the C library's lacks the newer figures
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>

namespace kv::transport {

bool readSocketFigures(int socket, SocketFigures& out) {
  tcp_info info{};
  socklen_t size = sizeof info;
  int queued = 0;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ::ioctl(socket, SIOCOUTQ, &queued) != 0) {
    return false;
  }
  out.queued = queued > 0 ? static_cast<std::size_t>(queued) : 0;
  out.smoothedRtt = std::chrono::microseconds(info.tcpi_rtt);
  // The kernel holds all ones here until it has a sample; that becomes zero, meaning unknown.
  out.minRtt = std::chrono::microseconds(info.tcpi_min_rtt == ~0U ? 0 : info.tcpi_min_rtt);
  return true;
}

}  // namespace kv::transport
