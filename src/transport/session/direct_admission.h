#pragma once

// Who may use the direct listener's handshake slots.
//
// The listener is reachable by anything on the local network, and it must
// not be possible to keep the real peer out by merely opening connections.
// A legitimate dialler sends its TLS hello the moment its TCP connection is
// up, so an accepted connection is held to short limits of its own rather
// than to the direct phase's deadline (3 s, or 8 s):
//
// - its first bytes within kFirstBytesLimit. 500 ms covers a dialler that
//   has to make its certificate first on a slow or busy machine (a few
//   milliseconds normally) plus a LAN's round trip many times over, while a
//   silent connection gives way long before the phase ends;
// - those bytes must begin a TLS handshake record holding a client hello,
//   otherwise the connection is closed at once, before any TLS work is spent
//   on it (a flood of garbage costs an accept, a peek and a close each);
// - the whole handshake, session binding included, within
//   kHandshakeLimit of the accept. A handshake on a LAN takes tens of
//   milliseconds; 1.5 s leaves room for a loaded machine and still lets a
//   peer that stalls after its hello hold a slot for at most half of the
//   shortest phase.
//
// Up to kConnectionsHeld accepted connections are held at once. A
// connection that waits for its hello costs only a socket, so there is room
// for many: an attacker that opens a new connection for every one the
// listener closes still leaves room for the peer. When every place is
// taken, a new connection takes the place of the oldest connection whose
// hello is not complete yet, from the address that holds the most places:
// silent or slow connections can never hold the door shut, and a flood from
// one machine evicts its own connections, never the peer's connection from
// another address (not even in the moment between the peer's connect and
// its hello), nor a peer that is already in its handshake. One address holds
// at most kPlacesPerSourceMax places; past that its newcomer takes the place
// of its own oldest connection without a hello, so that even connections
// that stall after a whole hello leave room for everyone else. Only when all
// the places it could take hold connections past their hello is the
// newcomer closed.
//
// An address whose handshake failed on what it sent (TLS the stack refused,
// another identity or session) is refused for the rest of the listener's
// life: a flood of hellos that are none then costs one TLS attempt per
// address, not one per connection. Time-outs and hang-ups prove nothing and
// refuse nobody.
//
// The TLS handshakes themselves, which cost a certificate and key agreement
// each, run at most kHandshakesAtOnce at a time; a connection whose hello is
// complete waits for its turn (within its own limits).
//
// The listener's backlog is the system's maximum (SOMAXCONN), so that a
// burst of connections waiting to be accepted does not make the kernel drop
// the real peer's connection request; the accept loop takes every
// connection at once and decides here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/async/clock.h"

namespace kv::transport {

inline constexpr int kConnectionsHeld = 32;
// More than a viewer that dials every candidate it may (8) at once.
inline constexpr int kPlacesPerSourceMax = kConnectionsHeld / 2;
inline constexpr int kHandshakesAtOnce = 4;
inline constexpr std::chrono::milliseconds kFirstBytesLimit{500};
inline constexpr std::chrono::milliseconds kHandshakeLimit{1500};

// What the first bytes of an accepted connection say about its hello.
enum class HelloProgress {
  Incomplete,  // a TLS handshake record so far, not all of it yet
  Complete,    // one whole handshake record beginning a client hello
  NotTls,      // anything else: close the connection
};

// The first TLS record must be a handshake record (type 22) of version
// 3.1 to 3.4 whose length is 4 to 2^14 bytes and whose first message is a
// client hello (type 1).
HelloProgress helloProgress(std::span<const std::uint8_t> bytes);

// Bytes that helloProgress needs to see for the record that `bytes` (at
// least its 5-byte header) announces; 0 while the header is incomplete.
std::size_t helloRecordSize(std::span<const std::uint8_t> bytes);

// The places of accepted connections, up to the end of their handshake. Pure
// bookkeeping, no I/O: the caller ends an evicted connection itself.
class HandshakeSlots {
 public:
  using Id = std::uint64_t;

  explicit HandshakeSlots(int capacity = kConnectionsHeld, int perSource = kPlacesPerSourceMax)
      : capacity_(static_cast<std::size_t>(capacity)), perSource_(static_cast<std::size_t>(perSource)) {}

  struct Admission {
    std::optional<Id> admitted;  // the newcomer's id; none when it must be closed
    std::optional<Id> evicted;   // the connection that gave its slot up
  };
  // A connection accepted at `now` from the address `source` asks for a slot.
  Admission admit(Clock::time_point now, std::string_view source);
  // The address showed itself to be no peer: it gets no place again.
  void refuse(std::string source);
  bool refuses(std::string_view source) const;
  // The connection's whole hello has arrived: it is no longer evictable.
  void helloComplete(Id id);
  // The connection ended; its slot is free. An evicted id is ignored.
  void release(Id id);

  std::size_t busy() const { return slots_.size(); }
  bool holds(Id id) const;

 private:
  struct Slot {
    Id id;
    Clock::time_point accepted;
    std::string source;
    bool hello = false;
  };
  std::size_t placesOf(std::string_view source) const;

  std::size_t capacity_;
  std::size_t perSource_;
  std::vector<Slot> slots_;
  std::set<std::string, std::less<>> refused_;
  Id next_ = 1;
};

}  // namespace kv::transport
