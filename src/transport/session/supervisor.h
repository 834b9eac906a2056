#pragma once

// The transport's main loop: start-up, then connection attempts until the
// host application ends the session or the service refuses it for good.
//
// Each attempt registers the public key with the service (once per process),
// connects to the peer, runs the exchange while connected and then waits:
// a short back-off, or until the network is usable again after a change.
// It reports each attempt's outcome to the route plan (route_plan.h), which
// decides what the next attempt tries first and how long it waits.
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

// Start-up on `inputFd` and the whole session. Empty when the host
// application ended the session; an error when start-up failed or the
// service refused the session with a terminal status.
Error run(int inputFd);

}  // namespace kv::transport
