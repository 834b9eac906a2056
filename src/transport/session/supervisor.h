#pragma once

// The transport's main loop: start-up, then connection attempts until the
// host application ends the session or the service refuses it for good.
//
// Each attempt registers the public key with the service (once per process),
// connects to the peer, runs the exchange while connected and then waits:
// a short back-off, or until the network is usable again after a change.
// Between attempts it adjusts the route preferences so that the next attempt
// starts with the route that worked or skips the one that failed.
//
// The supervisor also owns the IPC reader: commands become data and video
// for the exchange and view-lease requests. Commands that arrive while no
// exchange runs are dropped; one that finds its queue full ends the
// transport, as does the end of standard input (both quietly, status 0).
//
// Everything runs on one event loop; the loop stands in for the queue lock
// (the connected flag and the queues are touched only there).

#include <chrono>
#include <cstdint>

#include "transport/async/clock.h"
#include "transport/async/error.h"

namespace kv::transport {

// Back-off before the next attempt, by the number of attempts so far: 300 ms
// doubling up to 2.4 s, never more than 1 s while recovering.
Clock::duration backoffDelay(std::int64_t attempts, bool recovery);

// Start-up on `inputFd` and the whole session. Empty when the host
// application ended the session; an error when start-up failed or the
// service refused the session with a terminal status.
Error run(int inputFd);

}  // namespace kv::transport
