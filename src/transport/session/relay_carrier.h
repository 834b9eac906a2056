#pragma once

// The relay carrier: the session's WebSocket to the service's relay seen as a
// byte stream, so that the secure peer channel runs over it like over TCP.
//
// - Each write becomes one binary message; reads return the bytes of the
//   relay's binary messages as one stream. Messages above 786,432 bytes are
//   refused (the WebSocket closes with 1009).
// - A reader task owns all WebSocket reads and hands each binary message over
//   through a synchronous pipe: nothing is queued, at most one message is held
//   in memory, and a slow consumer slows reading from the relay. Deadlines and
//   cancellation of the layer above act on that pipe, never on the WebSocket.
// - Binary messages and lease requests (text) may be sent at the same time
//   from different tasks; each goes out whole, one after another.
// - The first reason why reading ended is recorded and reported through
//   `failure()` in place of the pipe's closing errors: a relay close status,
//   a refused message, a cancelled context, a local close.
//
// Two kinds:
// - plain: a text message fails the stream (close 1003); a close with 1000
//   or 1001 reads as end of stream; closing sends 1000 with the closing
//   handshake (the goodbye is bounded by a short time-out, then the
//   connection is dropped).
// - view-lease: text messages are lease answers, each handed to the proof
//   callback on the reader task (reading pauses until it returns); an invalid
//   one ends the carrier with errInvalidViewLeaseResponse. Closing drops the
//   connection at once. `request` sends a lease request as a text message.
//
// Every way out ends the carrier the same way, at once: a local close, the
// end of its context (a child of the one it was opened with), the reader
// stopping, a failed write, or a write cut off by its deadline. The last two
// drop the connection without a goodbye. A write's handler runs only once
// the WebSocket is done with the caller's bytes, a cut-off one included.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transport/async/context.h"
#include "transport/async/error.h"
#include "transport/async/stream.h"
#include "transport/session/view_lease.h"

namespace kv::transport {

inline constexpr std::size_t kRelayMessageMax = 786432;

// Called with the identifier of each lease the relay grants.
using LeaseProof = std::function<void(std::uint64_t id)>;

class RelayCarrier;

// A started carrier (relay_dial.h opens one; startRelayCarrier in
// relay_websocket.h makes it over the upgraded WebSocket).
struct RelayOpening {
  std::shared_ptr<RelayCarrier> carrier;  // the carrier, which the stream below owns
  std::optional<AnyStream> stream;        // the carrier as a byte stream
  bool viewLeases = false;                // a view-lease carrier
};

// The carrier as seen by its owners besides the stream: the session's lease
// requester (view-lease carrier: `request` sends the request as one text
// message under the carrier's context and returns once it is written) and
// the recorded failure.
class RelayCarrier : public ViewLeaseRequester {
 public:
  // Remembers why reading ended; the first failure wins, and once the
  // carrier's context has ended its error is what is remembered.
  virtual void recordReadFailure(const Error& why) = 0;
  // Ends the carrier; acts once, never blocks.
  virtual void close() = 0;
};

}  // namespace kv::transport
