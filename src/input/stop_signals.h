#pragma once

// The requests to end the program (SIGTERM, SIGINT, SIGHUP) as a readable
// descriptor. The event loop, blocked on its input, watches it beside the
// input, so that a stop lets go of every held key and button first; the
// program then ends by the same signal, as its caller expects.

namespace kv::input {

// Installs the handlers and returns the descriptor that becomes readable
// once one of the signals arrives, or -1 when they could not be caught
// (they then keep their default action).
int catchStopSignals();

// When a stop signal arrived, ends the process by it (default action);
// otherwise returns.
void endByStopSignal();

}  // namespace kv::input
