/*
 * Runs the peer handshake and then carries framed packets over the encrypted channel. The seed
 * becomes a certificate, TLS runs with the pinned check, and both sides exchange session bindings;
 * after that the verification code is derived and the caller's connection is taken over by the new
 * Secure. A failure at any of these steps returns an error and no Secure. Afterwards senders share
 * one turn, so that one frame is written at a time, while receive takes no turn.
 */
#include "transport/protocol/secure.h"
#include "transport/protocol/secure_testing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/scope_exit.h"
#include "transport/async/queue.h"
#include "transport/protocol/pinned.h"
#include "transport/protocol/tls_connection.h"
#include "transport/protocol/verification.h"

namespace kv::transport {

namespace asio = boost::asio;

const Error errInvalidSessionIdentity = Error::make("invalid session identity");
const Error errSessionProtocolMissing = Error::make("session protocol or identity missing");
const Error errPeerIdentityMismatch = Error::make("peer identity mismatch");
const Error errSessionContextMismatch = Error::make("session context mismatch");
const Error errInvalidPacket = Error::make("invalid packet");

namespace {

// Makes an awaited operation return its error code as a value, so the handshake code can map it
// instead of catching an exception.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The kind may be a raw byte cast from the wire, so its range is tested first. The test relies on
// Video and Pong being the lowest and highest values; a kind added outside them would be refused
// both when sending and when receiving.
bool validPacket(PacketKind kind, std::size_t payloadSize) {
  const auto value = static_cast<std::uint8_t>(kind);
  if (value < static_cast<std::uint8_t>(PacketKind::Video) || value > static_cast<std::uint8_t>(PacketKind::Pong)) {
    return false;
  }
  return payloadSize <= (kind == PacketKind::Data ? kDataPayloadMax : kPayloadMax);
}

// A client that sends no certificate fails in the TLS stack itself, which leaves no refusing
// verdict to read; the reason code is then the one sign of it.
bool refusedForMissingCertificate(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE;
}

// What a failed TLS handshake means: the pinned check's verdict when it
// refused the peer, otherwise the TLS stack's own failure.
Error handshakeFailure(const PinnedCheck& check, const OperationGuard& guard, const boost::system::error_code& ec,
                       bool server) {
  // The verdict goes first because it names the cause, while the code in ec only says that the
  // handshake failed.
  switch (check.verdict) {
    case PinnedVerdict::ProtocolMissing: return errSessionProtocolMissing;
    case PinnedVerdict::IdentityMismatch: return errPeerIdentityMismatch;
    case PinnedVerdict::BadSignature: return Error::fromCode(check.signatureError);
    case PinnedVerdict::Pending:
    case PinnedVerdict::Passed: break;
  }
  if (check.protocolRefused || (server && refusedForMissingCertificate(ec))) return errSessionProtocolMissing;
  return guard.result(ec);
}

// Host writes first; the viewer speaks only after it heard the host of its
// own session.
asio::awaitable<Error> bindSession(Context& context, const StreamWire& wire, std::string_view session, bool host) {
  // The two texts differ in their last line, so a side that hears its own binding echoed back
  // reports a mismatch.
  const std::string local = sessionBinding(session, host);
  const std::string expected = sessionBinding(session, !host);
  if (host) {
    if (Error err = co_await wire.write(context, bytesOf(local))) co_return err;
  }
  FrameBuffer heard;
  if (Error err = co_await wire.read(context, heard)) co_return err;
  const auto want = bytesOf(expected);
  // Passing both end iterators makes a shorter or longer message a mismatch too, without reading
  // past either text.
  if (!std::equal(heard.bytes().begin(), heard.bytes().end(), want.begin(), want.end())) {
    co_return errSessionContextMismatch;
  }
  if (!host) {
    if (Error err = co_await wire.write(context, bytesOf(local))) co_return err;
  }
  co_return Error{};
}

}  // namespace

// Tells failures that point to a peer other than the expected one from ordinary connection
// trouble. TLS errors count as such, except an unexpected end of input, which a dropped connection
// also produces.
bool isStrangersFailure(const Error& err) {
  if (err.is(errSessionProtocolMissing) || err.is(errPeerIdentityMismatch) || err.is(errSessionContextMismatch)) {
    return true;
  }
  return err.visit([](const ErrorDetail& node) {
    const boost::system::error_code* ec = node.code();
    return ec != nullptr && ec->category() == asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec->value())) != SSL_R_UNEXPECTED_EOF_WHILE_READING;
  });
}

// The send lock. Everything runs on one event loop, so a flag suffices; a
// waiting sender sleeps on its own notifier and re-checks when woken.
struct Secure::SendTurn {
  bool busy = false;
  std::vector<Notifier*> waiting;

  asio::awaitable<Error> take(Context& context) {
    // Every waiter is woken when the turn is given back, but the first to resume sets busy again,
    // so the others have to test it once more and wait anew.
    while (busy) {
      Notifier notifier(context.executor());
      waiting.push_back(&notifier);
      Error err = co_await notifier.wait(context);
      // The notifier lives in this loop pass, so its pointer must leave the list before the error
      // return as well; otherwise give would notify a destroyed object.
      waiting.erase(std::find(waiting.begin(), waiting.end(), &notifier));
      if (err) co_return err;
    }
    // Nothing suspends between the last test of busy and this line, so two senders on the loop
    // cannot both take the turn.
    busy = true;
    co_return Error{};
  }

  void give() {
    busy = false;
    for (Notifier* notifier : waiting) notifier->notify();
  }
};

// For session "abc" the host's text is "Kestrovane-native-v2", "abc" and "true" on three lines,
// with no newline at the end. Both sides build it on their own and compare bytes, so any change
// here breaks the exchange with a peer that lacks it.
std::string sessionBinding(std::string_view session, bool host) {
  std::string text = "Kestrovane-native-v2\n";
  text += session;
  text += host ? "\ntrue" : "\nfalse";
  return text;
}

// wire_ is given the address of the connection_ member, so a Secure has to stay where it was
// constructed.
Secure::Secure(std::shared_ptr<TlsConnection> tls, AnyStream connection, std::string verification)
    : tls_(std::move(tls)),
      connection_(std::move(connection)),
      wire_{&connection_},
      sendTurn_(std::make_unique<SendTurn>()),
      verification_(std::move(verification)) {}

asio::awaitable<Error> Secure::send(Context& context, PacketKind kind, std::span<const std::uint8_t> payload) {
  if (!validPacket(kind, payload.size())) co_return errInvalidPacket;
  // Header, kind and payload in one buffer: one copy, one write.
  FrameBuffer frame(kPacketHeadroom + payload.size());
  if (!payload.empty()) std::memcpy(frame.data() + kPacketHeadroom, payload.data(), payload.size());
  co_return co_await sendFrame(context, kind, frame.bytes());
}

asio::awaitable<Error> Secure::sendFrame(Context& context, PacketKind kind, std::span<std::uint8_t> frame) {
  // The size test comes first because the subtraction after it is unsigned and would wrap for a
  // frame shorter than the headroom.
  if (frame.size() < kPacketHeadroom || !validPacket(kind, frame.size() - kPacketHeadroom)) {
    co_return errInvalidPacket;
  }
  if (Error err = co_await sendTurn_->take(context)) co_return err;
  // Set up only once the turn is held, so a sender whose wait failed does not release someone
  // else's turn. From here on the turn is given back on every exit, a failed write included.
  kv::ScopeExit release([this] { sendTurn_->give(); });
  // The kind goes into the headroom the caller left in front of the payload, so the payload need
  // not be moved.
  frame[kFrameHeaderSize] = static_cast<std::uint8_t>(kind);
  co_return co_await wire_.writeFrame(context, frame);
}

asio::awaitable<Error> Secure::receive(Context& context, Packet& packet) {
  FrameBuffer frame;
  if (Error err = co_await wire_.read(context, frame)) co_return err;
  const auto kind = static_cast<PacketKind>(frame.data()[0]);
  if (!validPacket(kind, frame.size() - 1)) co_return errInvalidPacket;
  // The caller's packet is changed only after the kind and size have passed. The frame is handed
  // over whole, so its first byte is still the kind and the payload starts at index 1.
  packet.kind = kind;
  packet.frame = std::move(frame);
  co_return Error{};
}

// The first call closes the TLS connection; each later one returns errClosed and does nothing
// else.
Error Secure::close() {
  if (closed_) return errClosed;
  closed_ = true;
  tls_->close();
  return {};
}

namespace {

// The verification code of a completed handshake: this side's own key and
// the peer key the pinned check proved, host key first. Empty when this
// side's credential is not an Ed25519 key (only tests make such ones).
std::string connectionCode(TlsConnection& tls, const Identity& identity, const PublicKey& peer,
                           std::string_view session, bool host) {
  PublicKey own{};
  std::array<std::uint8_t, kVerificationSecretSize> exported{};
  // A failed key export gives an empty code as well, and the handshake still succeeds.
  if (ed25519PublicKey(identity.key.get(), own) || !tls.exportKeyingMaterial(kVerificationExporterLabel, exported)) {
    return {};
  }
  // With host key A and viewer key B, the host passes own, peer and the viewer peer, own; both
  // give A, B, so the two sides can arrive at the same code.
  return host ? verificationCode(session, own, peer, exported) : verificationCode(session, peer, own, exported);
}

}  // namespace

asio::awaitable<HandshakeResult> handshakeWithIdentity(ContextPtr context, AnyStream& connection,
                                                       const Identity& identity, std::string session,
                                                       std::string peerKey, bool host) {
  // The length of peerKey must be settled before the copy below, which reads kPublicKeySize bytes
  // from it.
  if (session.size() != kCredentialSize || peerKey.size() != kPublicKeySize) {
    co_return HandshakeResult{nullptr, errInvalidSessionIdentity};
  }
  // Held on the heap because the TLS callbacks and the reference below keep its address; moving
  // the unique_ptr into the TlsConnection leaves that address unchanged.
  auto check = std::make_unique<PinnedCheck>();
  std::memcpy(check->expected.data(), peerKey.data(), kPublicKeySize);
  PinnedCheck& pinned = *check;
  std::optional<asio::ssl::context> settings;
  if (auto ec = pinnedConfig(identity, host, pinned, settings)) co_return HandshakeResult{nullptr, Error::fromCode(ec)};
  auto tls = std::make_shared<TlsConnection>(*settings, std::move(check), connection);

  {
    // The guard covers the TLS handshake alone and ends with this block; the binding exchange
    // hands the context to each read and write instead.
    OperationGuard guard(*context);
    if (Error err = guard.error()) co_return HandshakeResult{nullptr, err};
    auto [ec] = co_await tls->asyncHandshake(host, guard.bind(kAwait));
    if (ec) co_return HandshakeResult{nullptr, handshakeFailure(pinned, guard, ec, host)};
    // The stack ran the pinned check on every path that reached here; make
    // sure of it rather than trust a peer that skipped its certificate.
    if (pinned.verdict != PinnedVerdict::Passed) co_return HandshakeResult{nullptr, errSessionProtocolMissing};
  }

  // The channel shares ownership of the TLS connection, so bindings and later packets run through
  // the same encrypted stream.
  AnyStream channel(connection.get_executor(), tls);
  if (Error err = co_await bindSession(*context, StreamWire{&channel}, session, host)) {
    co_return HandshakeResult{nullptr, err};
  }
  std::string code = connectionCode(*tls, identity, pinned.expected, session, host);
  // The caller's connection is moved from only here, after the last step that can fail, so an
  // earlier error leaves it with the caller.
  tls->adopt(std::move(connection));
  co_return HandshakeResult{std::make_shared<Secure>(std::move(tls), std::move(channel), std::move(code)), Error{}};
}

asio::awaitable<HandshakeResult> handshake(ContextPtr context, AnyStream& connection, std::string seed,
                                           std::string session, std::string peerKey, bool host) {
  if (seed.size() != kEd25519SeedSize || session.size() != kCredentialSize || peerKey.size() != kPublicKeySize) {
    co_return HandshakeResult{nullptr, errInvalidSessionIdentity};
  }
  Identity identity;
  // The identity is a local that the next call takes by reference; awaiting that call here keeps
  // it alive until the handshake has ended.
  if (auto ec = identityCertificate(bytesOf(seed), identity)) co_return HandshakeResult{nullptr, Error::fromCode(ec)};
  co_return co_await handshakeWithIdentity(std::move(context), connection, identity, std::move(session),
                                           std::move(peerKey), host);
}

}  // namespace kv::transport
