#pragma once

// What the kernel knows about the sending side of one connected TCP socket,
// read without waiting. Each platform has its own source of these figures
// (socket_figures_<platform>.cpp); the pacing built on them is portable.

#include <cstddef>

#include "transport/async/clock.h"

namespace kv::transport {

struct SocketFigures {
  std::size_t queued = 0;         // written and not yet acknowledged: unsent and in flight
  Clock::duration smoothedRtt{};  // zero until the first sample
  Clock::duration minRtt{};       // the least round trip seen; zero when the platform does not keep it
  Clock::duration latestRtt{};    // the last round-trip sample; zero when the platform does not give it
};

// False when the socket (or the platform) cannot tell.
bool readSocketFigures(int socket, SocketFigures& out);

}  // namespace kv::transport
