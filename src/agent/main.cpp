#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/command.h"

int main(int argc, char** argv) {
  // A closed standard output is a write error to report, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  return kv::agent::agentMain(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
}
