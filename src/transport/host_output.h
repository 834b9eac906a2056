#pragma once

// What the transport tells the host application, on standard output: one
// typed emitter per message kind, so that the whole output vocabulary lives
// here, beside the record it fills (ipc_message.h).
//
// run() makes one HostOutput per session and hands it down by reference; it
// must outlive every task of the session. It owns its duplicate of the
// output descriptor, the queue of bytes the descriptor has not taken yet and
// the loop's wait for room in it.
//
// Each message (for binary video: header line and payload) is written whole
// and in the order of the emit calls. Attached to an event loop, writing
// never blocks the loop: what the pipe takes is written at once, and the
// rest waits in the queue, which the loop drains as the host application
// reads. Messages are queued without waiting, but the receiver of the
// peer's data and video first waits for the queue to drop below kQueueMax
// (awaitRoom). So a host application that stops reading holds back only the
// peer (through TCP), while the pump's pings, the timers, the IPC reader and
// the network watcher carry on. Nothing is dropped while the pipe is open;
// once writing fails (the host application closed its end), messages are
// lost and the transport carries on.
//
// Without a loop (tests, benchmarks), or over a file or a terminal, every
// write blocks until done.
//
// Everything here runs on the loop's thread, which is what keeps messages
// whole: there is no lock.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "transport/async/clock.h"
#include "transport/async/context.h"
#include "transport/ipc_message.h"
#include "transport/link_report.h"

namespace kv::transport {

// What the configuration asks of the output.
struct OutputFlags {
  bool diagnostics = false;  // a "trace" message when each phase starts and ends
  bool binaryIPC = false;    // received video as a header line and raw bytes, not base64
  bool linkReports = false;  // "link" messages while connected: what the path towards the peer carries
};

// Gives a pipe to or from the host application room for several video
// packets: the system's default of 64 KiB holds less than one, so each
// packet would otherwise cost several wake-ups on both sides. Descriptors
// that are not pipes, and sizes the system refuses, are left as they are.
inline constexpr int kIpcPipeCapacity = 1 << 20;
void widenIpcPipe(int fd);

class HostOutput;

// Ends a phase; call it exactly once, on every way out of the phase, with
// the phase's outcome. A default-made finisher (diagnostics off) does nothing
// and never reads the clock.
class PhaseFinisher {
 public:
  PhaseFinisher() = default;
  // Move-only, so that one phase cannot be ended twice through copies.
  PhaseFinisher(PhaseFinisher&& other) noexcept
      : output_(std::exchange(other.output_, nullptr)), name_(std::move(other.name_)), start_(other.start_) {}
  PhaseFinisher& operator=(PhaseFinisher&& other) noexcept {
    output_ = std::exchange(other.output_, nullptr);
    name_ = std::move(other.name_);
    start_ = other.start_;
    return *this;
  }
  PhaseFinisher(const PhaseFinisher&) = delete;
  PhaseFinisher& operator=(const PhaseFinisher&) = delete;

  void operator()(const Error& outcome = {});

 private:
  friend class HostOutput;
  PhaseFinisher(HostOutput* output, std::string name, Clock::time_point start)
      : output_(output), name_(std::move(name)), start_(start) {}

  HostOutput* output_ = nullptr;  // null once ended, or when diagnostics are off
  std::string name_;
  Clock::time_point start_{};
};

class HostOutput {
 public:
  // Bytes waiting for the host application beyond which the peer's data and
  // video wait: a few video packets.
  static constexpr std::size_t kQueueMax = 4 * kVideoPayloadMax;

  // Writes to a duplicate of `fd`, every write blocking until done.
  HostOutput(int fd, OutputFlags flags);
  // The same, attached to the loop of `executor` for the output's life: a
  // pipe or a socket is switched to non-blocking mode and drained by the
  // loop; anything else (a file, a terminal) keeps blocking writes.
  HostOutput(const Context::Executor& executor, int fd, OutputFlags flags);
  // Finishes, then closes its duplicate of the descriptor.
  ~HostOutput();
  HostOutput(const HostOutput&) = delete;
  HostOutput& operator=(const HostOutput&) = delete;

  // Stops waiting on the loop, so that it can end: writes out what is still
  // queued (blocking; the session is over) and gives the descriptor back in
  // its blocking mode. Later messages block until written.
  void finish();

  const OutputFlags& flags() const { return flags_; }

  // {"kind":"state","state":S}: "connecting", "reconnecting" or "ended".
  void state(std::string_view state);
  // The "connected" state with its route ("direct" or "relay"), whether
  // view leases can be asked for, the connection's verification code
  // (protocol/verification.h) and the proxy ("host:port") the route goes
  // through, if any.
  void connected(std::string_view route, bool viewLease, std::string_view verification, std::string_view proxy = {});
  // Data from the peer, base64 in the message.
  void data(std::span<const std::uint8_t> payload);
  // Video from the peer: with binaryIPC the line {"kind":"video","size":N}
  // followed by the N raw bytes, otherwise {"kind":"video","data":"<base64>"}.
  void video(std::string_view payload);
  // The video packet `id` has left for the peer.
  void sent(std::uint64_t id);
  // Traces of the exchange: the peer was heard from; a ping's round trip.
  void peerAlive();
  void roundTrip(double milliseconds);
  // Trace of the number of direct candidates the session record lists.
  void candidates(std::size_t count);
  // View leases: lease `id` was granted; the service has no view leases.
  void leaseGranted(std::uint64_t id);
  void leaseDisabled();
  // What the path towards the peer carries now, on `route` ("direct" or
  // "relay"); the exchange calls it only with the linkReports flag.
  void link(std::string_view route, const LinkReading& reading);
  // Begins a phase: with diagnostics on, emits its start and returns the
  // finisher that emits its end (duration and, on failure, the reason code,
  // and the proxy's status when a proxy's answer ended it); otherwise
  // returns one that does nothing.
  [[nodiscard]] PhaseFinisher phase(std::string_view name);

  // Completes once fewer than kQueueMax bytes wait (at once when detached
  // from a loop, or when writing has failed); the context's error if it
  // ends first.
  boost::asio::awaitable<Error> awaitRoom(Context& context);

 private:
  friend class PhaseFinisher;
  struct State;
  class RoomSubscription;

  void phaseEnded(std::string name, Clock::time_point start, const Error& outcome);
  void emit(const Message& m);
  void write(std::string_view line, std::string_view payload = {});

  OutputFlags flags_;
  std::shared_ptr<State> state_;  // shared with the loop's wait for room
};

}  // namespace kv::transport
