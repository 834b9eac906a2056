#pragma once

// Reads the host application's commands and hands them to the event loop,
// one at a time: the next command is read only after `handle` has returned on
// the loop, so nothing piles up between the two and a command is judged
// (queued, dropped, refused) in the order it arrived. When reading stops,
// `ended` runs once on the loop with the reason: the read error (end of input
// included), or nothing when `handle` asked to stop.
//
// Input that the loop can wait on (a pipe or a socket, the way the host
// application starts the transport) is read by the loop itself, so a command
// reaches its handler without a thread switch. Any other input (a file, a
// terminal) is read by a thread of its own running readIPC; that thread
// cannot be interrupted while it waits for input, so it is detached and, once
// the IpcReader is gone, never touches the loop again. Either way nothing
// reaches the handlers after the IpcReader is gone.

#include <functional>
#include <memory>

#include "transport/async/context.h"
#include "transport/ipc_input.h"

namespace kv::transport {

class IpcReader {
 public:
  // Returns false to stop reading.
  using Handler = std::function<bool(IpcCommand&)>;
  using Ended = std::function<void(const Error&)>;

  IpcReader(const Context::Executor& executor, std::shared_ptr<BufferedReader> reader, bool binaryIPC, bool host,
            Handler handle, Ended ended);
  // Stops reading: nothing reaches the handlers any more, and a read the
  // loop has pending ends (so that it does not keep the loop running). A
  // reading thread is cut off from the loop; what it still reads is dropped.
  void stop();
  ~IpcReader() { stop(); }
  IpcReader(const IpcReader&) = delete;
  IpcReader& operator=(const IpcReader&) = delete;

  struct Link;

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace kv::transport
