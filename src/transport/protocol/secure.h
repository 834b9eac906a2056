#pragma once

// The secure peer channel: one TLS 1.3 connection whose two ends prove the
// Ed25519 keys pinned in advance, bound to one session, carrying packets.
//
// The host side is the TLS server and the viewer the client. After TLS both
// send a binding string naming the session and their role; the host writes
// first and the viewer answers only after it saw the string it expected, so
// a viewer never reveals itself to a host of another session.
//
// A packet is one frame whose body is a kind byte (1 to 4) and a payload of
// at most kPacketMax - 1 bytes (4096 for Data).
//
// Send and Receive may run at the same time from two tasks; senders are
// serialised. Close may run at any time: pending and later operations then
// fail with a time-out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "transport/async/context.h"
#include "transport/async/error.h"
#include "transport/async/stream.h"
#include "transport/protocol/wire.h"

namespace kv::transport {

class TlsConnection;

// Session identifiers (and the service's tokens) are credentials of one
// form: a four-character prefix and 48 characters more.
inline constexpr std::size_t kCredentialSize = 52;

enum class PacketKind : std::uint8_t {
  Video = 1,
  Data = 2,
  Ping = 3,
  Pong = 4,
};

inline constexpr std::size_t kPayloadMax = kPacketMax - 1;
inline constexpr std::size_t kDataPayloadMax = 4096;

extern const Error errInvalidSessionIdentity;  // "invalid session identity"
extern const Error errSessionProtocolMissing;  // "session protocol or identity missing"
extern const Error errPeerIdentityMismatch;    // "peer identity mismatch"
extern const Error errSessionContextMismatch;  // "session context mismatch"
extern const Error errInvalidPacket;           // "invalid packet"

// Whether a failed handshake shows that the other end is no peer of this
// session: it sent TLS the stack refused, or proved another identity or
// session. Not a time-out, a cancellation, nor a connection that ended
// early, which a real peer on a slow path may cause too.
bool isStrangersFailure(const Error& err);

// One received packet; the payload is a view into the frame it came in.
struct Packet {
  PacketKind kind = PacketKind::Data;
  FrameBuffer frame;
  std::span<const std::uint8_t> payload() const { return frame.bytes().subspan(1); }
};

// Bytes in front of a packet's payload on the wire: frame header and kind.
inline constexpr std::size_t kPacketHeadroom = kFrameHeaderSize + 1;

// The binding string one side sends: its session and whether it is the host.
std::string sessionBinding(std::string_view session, bool host);

class Secure {
 public:
  // Made only by the handshake.
  Secure(std::shared_ptr<TlsConnection> tls, AnyStream connection, std::string verification = {});
  Secure(const Secure&) = delete;
  Secure& operator=(const Secure&) = delete;

  // Sends one packet. The context's deadline limits the wait for the send
  // lock and the write (5 s when it has none).
  boost::asio::awaitable<Error> send(Context& context, PacketKind kind, std::span<const std::uint8_t> payload);
  // The same without copying the payload: `frame` holds kPacketHeadroom
  // bytes for the frame header and kind, then the payload. Large packets
  // (video) are read into such buffers so that they cross without a copy.
  // The headroom is overwritten; the payload is left as it is.
  boost::asio::awaitable<Error> sendFrame(Context& context, PacketKind kind, std::span<std::uint8_t> frame);
  // How long until the packets sent so far have drained far enough that
  // `next` more bytes will not queue in the path (see AnyStream).
  Clock::duration drainDelay(std::size_t next) { return connection_.drainDelay(next); }
  // The figures of the path below (link_figures.h); false when it cannot tell.
  bool linkFigures(LinkFigures& out) { return connection_.linkFigures(out); }
  // Receives one packet (15 s limit when the context has no deadline).
  boost::asio::awaitable<Error> receive(Context& context, Packet& packet);
  // Ends the channel and the connection under it. Later calls return
  // errClosed.
  Error close();
  // The connection's verification code (protocol/verification.h), made
  // from the keys the handshake proved: the same on both sides of this
  // connection, another one when anything sits in the middle.
  const std::string& verification() const { return verification_; }

 private:
  struct SendTurn;

  std::shared_ptr<TlsConnection> tls_;
  AnyStream connection_;
  StreamWire wire_;
  std::unique_ptr<SendTurn> sendTurn_;
  std::string verification_;
  bool closed_ = false;
};

using SecurePtr = std::shared_ptr<Secure>;

// A handshake's outcome: the channel, or the reason there is none.
struct HandshakeResult {
  SecurePtr channel;
  Error err;
};

// Runs TLS over `connection` with the certificate made from `seed` and the
// peer pinned to `peerKey`, then the session binding. On success the
// channel owns `connection` (it is moved from); on failure `connection` is
// left as it was, for the caller to close. The context bounds the whole
// handshake; its deadline is also the limit of the two binding frames.
// Wrong lengths of seed (kEd25519SeedSize), key (kPublicKeySize) or session
// (kCredentialSize) fail with errInvalidSessionIdentity before any byte moves.
boost::asio::awaitable<HandshakeResult> handshake(ContextPtr context, AnyStream& connection, std::string seed,
                                                  std::string session, std::string peerKey, bool host);

}  // namespace kv::transport
