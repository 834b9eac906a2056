#pragma once

// The command line of kestrovane-input and its event loop.

#include <string>
#include <vector>

namespace kv::input {

struct ProgramIo {
  int in = 0;
  int out = 1;
  int err = 2;
  // Readable when the run must stop (see stop_signals.h); -1 for none.
  int stop = -1;
};

// Runs the program for the arguments after its name and returns the exit
// status. Replies go to io.out (JSON lines) and io.err (one plain line).
int runInput(const std::vector<std::string>& args, const ProgramIo& io);

}  // namespace kv::input
