#pragma once

// Messages to the host application on standard output.
//
// Each message (for binary video: header line and payload) is written whole
// and in the order of the emit calls, under `outputMu`, so messages from
// different tasks never interleave.
//
// Once the transport attaches the output to its event loop (OutputWriter),
// writing never blocks the loop: what the pipe takes is written at once, and
// the rest waits in a queue that the loop drains as the host application
// reads. Messages are queued without waiting, but the receiver of the
// peer's data and video first waits for the queue to drop below
// kOutputQueueMax (outputRoom). So a host application that stops reading
// holds back only the peer (through TCP), while the pump's pings, the timers,
// the IPC reader and the network watcher carry on. Nothing is dropped while
// the pipe is open; once writing fails (the host application closed its
// end), messages are lost and the transport carries on.
//
// Without an OutputWriter (tests, benchmarks) every write blocks until done,
// and emitting is safe from any thread.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "transport/async/context.h"
#include "transport/ipc_message.h"

namespace kv::transport {

extern std::mutex outputMu;

// Where messages go; standard output unless a test or benchmark redirects it.
void setOutputFd(int fd);

// Gives the pipes to and from the host application (standard input and the
// output descriptor) room for several video packets: the system's default
// of 64 KiB holds less than one, so each packet would otherwise cost several
// wake-ups on both sides. Descriptors that are not pipes, and sizes the
// system refuses, are left as they are.
inline constexpr int kIpcPipeCapacity = 1 << 20;
void widenIpcPipes(int inputFd);

// Writes one message.
void emit(const Message& m);
// Writes one received video packet: with binaryIPC the line
// {"kind":"video","size":N} followed by the N raw bytes, otherwise
// {"kind":"video","data":"<base64>"}.
void emitVideo(std::string_view payload, bool binaryIPC);

// Bytes waiting for the host application beyond which the peer's data and
// video wait: a few video packets.
inline constexpr std::size_t kOutputQueueMax = 4 * kVideoPayloadMax;

// Completes once fewer than kOutputQueueMax bytes wait (at once without an
// OutputWriter, or when writing has failed); the context's error if it
// ends first.
boost::asio::awaitable<Error> outputRoom(Context& context);

// Attaches the output descriptor to an event loop for its life. A pipe or a
// socket is switched to non-blocking mode and drained by the loop; anything
// else (a file, a terminal) keeps blocking writes. While attached, emit only
// on the loop's thread.
class OutputWriter {
 public:
  explicit OutputWriter(const Context::Executor& executor);
  // Writes out what is still queued (blocking; the session is over) and
  // gives the descriptor back in its blocking mode.
  ~OutputWriter() { finish(); }
  // The same, earlier: stops waiting on the loop, so that it can end.
  void finish();

  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

 private:
  bool finished_ = false;
};

}  // namespace kv::transport
