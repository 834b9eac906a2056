#include <csignal>
#include <string>
#include <vector>

#include "input/program.h"
#include "input/stop_signals.h"

int main(int argc, char** argv) {
  // A host that has gone away must not kill the program before it releases
  // what it holds; failed writes are ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  kv::input::ProgramIo io;
  io.stop = kv::input::catchStopSignals();
  const int status = kv::input::runInput(args, io);
  kv::input::endByStopSignal();  // everything held was released by now
  return status;
}
