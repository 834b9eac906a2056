#pragma once

#include "transport/async/error.h"

namespace kv::transport {

// The whole life of the transport after the command line: start-up from the
// configuration line on `inputFd`, then the session. Returns an error when
// start-up fails or the service refused the session for good; nothing when
// the host application ended the session (input closed or an IPC error).
Error run(int inputFd);

}  // namespace kv::transport
