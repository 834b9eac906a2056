#pragma once

// The one clock of the transport: monotonic, for deadlines and intervals.
// Kept apart from the runtime so that code that only measures time does not
// pull in the event loop's headers.

#include <chrono>

namespace kv::transport {

using Clock = std::chrono::steady_clock;

}  // namespace kv::transport
