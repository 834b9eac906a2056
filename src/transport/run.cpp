#include "transport/run.h"

#include <string>

#include "transport/config.h"
#include "transport/ipc.h"

namespace kv::transport {

Error run(int inputFd) {
  BufferedReader reader(inputFd);
  config cfg;
  std::string seed;
  if (Error err = startup(reader, &cfg, &seed)) return err;

  // Until the session loop takes over, commands are read and dropped, as
  // they are while no peer is connected. Any read failure, the end of
  // input included, ends the session quietly.
  ipcCommand command;
  while (!readIPC(reader, cfg.BinaryIPC, cfg.Host, &command)) {
  }
  return {};
}

}  // namespace kv::transport
