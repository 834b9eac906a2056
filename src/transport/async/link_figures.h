#pragma once

// What one connection knows about the path to its peer: how fast the peer
// has been acknowledging, the round trip, and what still waits in the
// socket. The host application sets its video encoder by these figures
// (session/exchange.cpp reports them); a stream that cannot tell has none.

#include <cstddef>

#include "transport/async/clock.h"

namespace kv::transport {

struct LinkFigures {
  // Bytes per second the peer acknowledged over the last half second or a
  // little more; 0 until a first interval has been measured.
  double deliveryRate = 0;
  Clock::duration minRtt{};       // the least round trip seen; zero until known
  Clock::duration smoothedRtt{};  // zero until known
  std::size_t socketBytes = 0;    // written and not yet acknowledged: unsent and in flight
  // How much longer what the socket holds keeps the path busy if nothing
  // more is written: the bytes beyond one bandwidth-delay product, at the
  // rate the path drains them now.
  Clock::duration busyFor{};
};

}  // namespace kv::transport
