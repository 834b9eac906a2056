#include "transport/run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "transport/async/context.h"
#include "transport/config.h"
#include "transport/ipc.h"
#include "transport/ipc_reader.h"

namespace kv::transport {

namespace asio = boost::asio;

Error run(int inputFd) {
  auto reader = std::make_shared<BufferedReader>(inputFd);
  Config cfg;
  std::string seed;
  if (Error err = startup(*reader, &cfg, &seed)) return err;

  asio::io_context io;
  ContextPtr root = Context::background(io.get_executor());
  // Until the session loop takes over, commands are read and dropped, as they
  // are while no peer is connected. Any read failure, the end of input
  // included, ends the session quietly.
  IpcReader ipc(
      io.get_executor(), reader, cfg.BinaryIPC, cfg.Host, [](IpcCommand&) { return true; },
      [&root](const Error&) { root->cancel(); });
  asio::co_spawn(io, root->wait(), asio::detached);
  io.run();
  return {};
}

}  // namespace kv::transport
