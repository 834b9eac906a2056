#pragma once

// Bridges the blocking standard-input reader to the event loop.
//
// A thread of its own runs readIPC and hands each command to the loop, one at
// a time: the next command is read only after `handle` has returned on the
// loop, so nothing piles up between the two and a command is judged (queued,
// dropped, refused) in the order it arrived. When reading stops, `ended` runs
// once on the loop with the reason: the read error (end of input included),
// or nothing when `handle` asked to stop.
//
// The thread cannot be interrupted while it waits for input; it is detached
// and, once the IpcReader is gone, never touches the loop again.

#include <functional>
#include <memory>

#include "transport/async/context.h"
#include "transport/ipc.h"

namespace kv::transport {

class IpcReader {
 public:
  // Returns false to stop reading.
  using Handler = std::function<bool(IpcCommand&)>;
  using Ended = std::function<void(const Error&)>;

  IpcReader(const Context::Executor& executor, std::shared_ptr<BufferedReader> reader, bool binaryIPC,
            bool host, Handler handle, Ended ended);
  // Cuts the thread off from the loop; commands it still reads are dropped.
  ~IpcReader();
  IpcReader(const IpcReader&) = delete;
  IpcReader& operator=(const IpcReader&) = delete;

 private:
  struct Link;
  std::shared_ptr<Link> link_;
};

}  // namespace kv::transport
