#include "transport/session/direct.h"

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "transport/async/queue.h"
#include "transport/async/tcp_stream.h"
#include "transport/diagnostics.h"
#include "transport/handshake_peer.h"
#include "transport/session/direct_admission.h"

namespace kv::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Makes asynchronous calls return their error code as a value to unpack, where plain use_awaitable
// would throw and unwind the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The handshake's small records go out at once instead of waiting for the
// peer's delayed acknowledgement (about 40 ms per exchange otherwise).
void noDelay(tcp::socket& socket) {
  // A failure here costs speed, not correctness, so the connection is used anyway.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

bool privateIPv4(const std::uint8_t* b) {
  // The mask keeps the upper four bits of the second byte, which covers 172.16 to 172.31: 31 &
  // 0xF0 is 16 and passes, 32 & 0xF0 is 32 and fails.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The bytes of `text` as an address of `family` (AF_INET: dotted decimal
// only). inet_pton stops at a NUL: text with one inside is no address.
bool parseAddress(int family, std::string_view text, std::uint8_t* bytes) {
  char buffer[INET6_ADDRSTRLEN];
  // The size test leaves one byte for the terminator that inet_pton needs, since a string_view
  // need not end in NUL.
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  return inet_pton(family, buffer, bytes) == 1;
}

// The IPv4 address of an interface entry "address/prefix", also when written
// in IPv4-mapped IPv6 form.
bool interfaceIPv4(std::string_view entry, std::uint8_t* bytes) {
  // Without a slash, find returns npos and substr keeps the whole entry.
  std::string_view address = entry.substr(0, entry.find('/'));
  if (parseAddress(AF_INET, address, bytes)) return true;
  std::uint8_t v6[16];
  if (!parseAddress(AF_INET6, address, v6)) return false;
  if (std::memcmp(v6, kIPv4MappedPrefix, sizeof kIPv4MappedPrefix) != 0) return false;
  std::memcpy(bytes, v6 + 12, 4);
  return true;
}

}  // namespace

bool localCandidate(std::string_view ip, std::int64_t port) {
  std::uint8_t bytes[4];
  // The port range is tested before any parsing, and privateIPv4 reads the bytes only once
  // parseAddress has filled them.
  return port >= 1024 && port <= 65535 && parseAddress(AF_INET, ip, bytes) && privateIPv4(bytes);
}

std::vector<Candidate> listenerCandidates(const std::vector<NetworkInterface>& interfaces, std::uint16_t port) {
  std::vector<Candidate> out;
  for (const NetworkInterface& iface : interfaces) {
    for (const std::string& entry : iface.addresses) {
      std::uint8_t b[4];
      // Checked before each entry, so a full list ends both loops at once and later interfaces are
      // not looked at.
      if (out.size() >= kListenerCandidatesMax) return out;
      if (!interfaceIPv4(entry, b) || !privateIPv4(b)) continue;
      out.push_back(Candidate{
          std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]),
          port});
    }
  }
  return out;
}

bool directListenerPermitted(Context&) { return true; }
ListenPolicy listenPermission = directListenerPermitted;

// What the listener's tasks share; it outlives the listener object while an
// accept or a handshake still runs.
struct DirectListener::State {
  explicit State(const asio::any_io_executor& executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
  // The addresses published as candidates: a connection that reached the
  // listener through any other address was not meant for it.
  std::vector<asio::ip::address_v4> published;
};

DirectListener::DirectListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

DirectListener::~DirectListener() { close(); }

void DirectListener::close() {
  // The hook goes first because the acceptor is being closed here anyway. Closing aborts a pending
  // accept with an error, which ends the accept loop. Calling this again is harmless, so the
  // destructor may follow an explicit close.
  closeOnEnd_.reset();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::unique_ptr<DirectListener> DirectListener::open(const ContextPtr& attempt, Context& policyContext,
                                                     HostOutput& output) {
  PhaseFinisher policyPhase = output.phase(phase::kDirectPolicy);
  bool permitted = listenPermission(policyContext);
  policyPhase();
  if (!permitted) return nullptr;

  auto state = std::make_shared<State>(attempt->executor());
  boost::system::error_code ec;
  tcp::endpoint any(asio::ip::address_v4::any(), 0);
  state->acceptor.open(any.protocol(), ec);
  if (!ec) state->acceptor.bind(any, ec);
  // The system's largest backlog: a burst of connections waiting to be
  // accepted must not crowd out the peer's.
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  std::unique_ptr<DirectListener> listener(new DirectListener(state));
  listener->closeOnEnd_ = attempt->onEnd([state] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });

  std::vector<NetworkInterface> interfaces;
  if (!listInterfaces(interfaces)) {
    listener->candidates_ = listenerCandidates(interfaces, state->acceptor.local_endpoint(ec).port());
  }
  for (const Candidate& candidate : listener->candidates_) {
    boost::system::error_code bad;
    auto address = asio::ip::make_address_v4(candidate.IP, bad);
    if (!bad) state->published.push_back(address);
  }
  if (listener->candidates_.empty()) return nullptr;  // closes it
  return listener;
}

namespace {

// Why an accepted connection was closed before its handshake; never shown.
const Error errDirectConnectionRefused = Error::make("direct connection refused");

// Pause between looks at a hello that arrived in pieces. A dialler's hello
// comes in one segment; only a split one (or a trickling stranger) waits.
constexpr Clock::duration kHelloPollPause = std::chrono::milliseconds(10);

// Accepted connections racing to complete their handshakes.
struct AcceptRace {
  AcceptRace(const ContextPtr& attempt, Clock::time_point until)
      : group(Context::withDeadline(attempt, until)), deadline(until), changed(attempt->executor()) {}

  ContextPtr group;  // ends when the race is decided, the deadline passes or the attempt ends
  Clock::time_point deadline;
  Notifier changed;  // the outcome may have changed (main waits)
  HandshakeSlots slots;
  int securing = 0;                                      // TLS handshakes under way
  std::map<HandshakeSlots::Id, ContextPtr> connections;  // what ends each admitted connection
  SecurePtr winner;
  int pending = 0;  // connections still being handled
  bool accepting = true;
};

bool reachedPublished(const DirectListener::State& listener, const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return false;
  return std::find(listener.published.begin(), listener.published.end(), local.address().to_v4()) !=
         listener.published.end();
}

// Looks at what has arrived on `socket` so far without taking it (the
// handshake reads it later): as much as the first record needs, as the
// record's header announces it. `bytes` keeps what was seen between calls.
HelloProgress peekHello(tcp::socket& socket, std::vector<std::uint8_t>& bytes) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return HelloProgress::NotTls;
  if (bytes.empty()) bytes.resize(6);  // the record header and the message type
  // At most twice: the second time with room for the whole record.
  for (int look = 0; look < 2; ++look) {
    std::size_t n = socket.receive(asio::buffer(bytes), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block) return HelloProgress::Incomplete;
    if (ec || n == 0) return HelloProgress::NotTls;  // closed or failed before its hello
    HelloProgress progress = helloProgress({bytes.data(), n});
    const std::size_t record = helloRecordSize({bytes.data(), n});
    if (progress != HelloProgress::Incomplete || record <= bytes.size()) return progress;
    bytes.resize(record);
  }
  return HelloProgress::Incomplete;
}

// Waits for the connection's first bytes (kFirstBytesLimit) and then for a
// whole client hello, bounded by `context`'s deadline. `bytes` holds what
// peekHello saw already.
asio::awaitable<HelloProgress> awaitHello(const ContextPtr& context, tcp::socket& socket,
                                          std::vector<std::uint8_t>& bytes) {
  HelloProgress progress = peekHello(socket, bytes);
  if (progress == HelloProgress::Incomplete) {
    ContextPtr firstBytes = Context::withTimeout(context, kFirstBytesLimit);
    CancelOnExit release(firstBytes);
    OperationGuard guard(*firstBytes);
    if (guard.error()) co_return HelloProgress::NotTls;
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, guard.bind(kTuple));
    if (ec) co_return HelloProgress::NotTls;
  }
  // A hello that came in pieces: look again now and then. The deadline ends
  // this; the count only bounds it should the clock misbehave.
  const int polls = static_cast<int>(kHandshakeLimit / kHelloPollPause) + 1;
  for (int i = 0; i < polls && (progress = peekHello(socket, bytes)) == HelloProgress::Incomplete; ++i) {
    if (co_await sleepFor(*context, kHelloPollPause)) co_return HelloProgress::NotTls;
  }
  boost::system::error_code ec;
  socket.non_blocking(false, ec);
  co_return ec ? HelloProgress::NotTls : progress;
}

// Waits (within the connection's limits) until fewer than
// kHandshakesAtOnce TLS handshakes run, and counts this one in; false when
// the connection ended first. On the host only connections past their hello
// wait here, so it is rare and short: a plain look every few milliseconds.
asio::awaitable<bool> takeHandshakeTurn(AcceptRace& race, const ContextPtr& connection) {
  const int looks = static_cast<int>(kHandshakeLimit / kHelloPollPause) + 1;
  for (int i = 0; i < looks && race.securing >= kHandshakesAtOnce; ++i) {
    if (co_await sleepFor(*connection, kHelloPollPause)) co_return false;
  }
  if (race.securing >= kHandshakesAtOnce || connection->done()) co_return false;
  ++race.securing;
  co_return true;
}

// A stream that reports the first bytes read from it: on a listener of the
// viewer (the TLS client, which speaks first) the peer's answer to its hello
// is what shows a connection's progress. Everything else passes through.
class AnsweredStream final : public StreamImpl {
 public:
  AnsweredStream(AnyStream inner, std::function<void()> answered)
      : inner_(std::move(inner)), answered_(std::move(answered)) {}

  void readSome(asio::mutable_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    inner_.async_read_some(
        buffer, asio::bind_cancellation_slot(slot, [this, handler = std::move(handler)](
                                                       const boost::system::error_code& ec, std::size_t n) mutable {
          if (n > 0) answer();
          handler(ec, n);
        }));
  }
  void writeSome(asio::const_buffer buffer, asio::cancellation_slot slot, IoHandler handler) override {
    inner_.async_write_some(buffer, asio::bind_cancellation_slot(slot, std::move(handler)));
  }
  std::size_t readNow(asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    std::size_t n = inner_.readNow(buffer, ec);
    if (n > 0) answer();
    return n;
  }
  std::size_t writeNow(asio::const_buffer buffer, boost::system::error_code& ec) override {
    return inner_.writeNow(buffer, ec);
  }
  bool writePending() const override { return inner_.writePending(); }
  Clock::duration drainDelay(std::size_t next) override { return inner_.drainDelay(next); }
  void close() override { inner_.close(); }
  bool isOpen() const override { return inner_.is_open(); }
  std::string localAddress() const override { return inner_.localAddress(); }
  std::string remoteAddress() const override { return inner_.remoteAddress(); }
  Error failure() const override { return inner_.failure(); }

 private:
  void answer() {
    if (!answered_) return;
    std::function<void()> once = std::move(answered_);
    answered_ = nullptr;
    once();
  }
  AnyStream inner_;
  std::function<void()> answered_;
};

// Secures one accepted connection under `connection` (which ends at `until`
// or when the connection is evicted). The host, the TLS server, first waits
// for the peer's whole hello without spending any TLS work on it; the
// viewer, the TLS client, sends its hello at once and needs the peer's
// answer within kFirstBytesLimit.
asio::awaitable<HandshakeResult> secureOne(const std::shared_ptr<AcceptRace>& race, HandshakeSlots::Id id,
                                           const ContextPtr& connection, Clock::time_point until, tcp::socket socket,
                                           std::vector<std::uint8_t> hello, const SessionIdentity& identity,
                                           std::string peerKey) {
  if (identity.host) {
    if (co_await awaitHello(connection, socket, hello) != HelloProgress::Complete || connection->done()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return HandshakeResult{nullptr, errDirectConnectionRefused};
    }
    race->slots.helloComplete(id);
    if (!co_await takeHandshakeTurn(*race, connection)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return HandshakeResult{nullptr, errDirectConnectionRefused};
    }
    noDelay(socket);
    HandshakeResult result =
        co_await handshakePeer(connection, identity, std::move(peerKey), tcpStream(std::move(socket)), until);
    --race->securing;
    co_return result;
  }
  if (!co_await takeHandshakeTurn(*race, connection)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return HandshakeResult{nullptr, errDirectConnectionRefused};
  }
  noDelay(socket);
  auto answered = std::make_shared<bool>(false);
  AnyStream stream(socket.get_executor(),
                   std::make_shared<AnsweredStream>(tcpStream(std::move(socket)), [race, id, answered] {
                     *answered = true;
                     race->slots.helloComplete(id);
                   }));
  ContextPtr firstBytes = Context::withTimeout(connection, kFirstBytesLimit);
  Context::Hook silent = firstBytes->onEnd([connection, answered] {
    if (!*answered) connection->cancel();
  });
  HandshakeResult result = co_await handshakePeer(connection, identity, std::move(peerKey), std::move(stream), until);
  silent.reset();
  firstBytes->cancel();
  --race->securing;
  co_return result;
}

// Spawned, so each shares or keeps what it is given.
asio::awaitable<void> secureAccepted(std::shared_ptr<AcceptRace> race, HandshakeSlots::Id id, ContextPtr connection,
                                     Clock::time_point until, tcp::socket socket, std::vector<std::uint8_t> hello,
                                     SessionIdentityPtr identity, std::string peerKey, std::string source) {
  auto [channel, err] = co_await secureOne(race, id, connection, until, std::move(socket), std::move(hello), *identity,
                                           std::move(peerKey));
  // A connection that ran out of time or was ended here proves nothing; one
  // that failed on what it sent does.
  if (err && !connection->done() && isStrangersFailure(err)) race->slots.refuse(std::move(source));
  if (!err && !race->winner) {
    race->winner = channel;
    race->group->cancel();  // stops accepting and ends the other handshakes
  } else if (!err) {
    channel->close();
  }
  race->slots.release(id);
  if (auto it = race->connections.find(id); it != race->connections.end() && it->second == connection) {
    race->connections.erase(it);
  }
  --race->pending;
  race->changed.notify();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<AcceptRace> race, std::shared_ptr<DirectListener::State> listener,
                                 SessionIdentityPtr identity, std::string peerKey) {
  while (!race->winner) {
    OperationGuard guard(*race->group);
    if (guard.error()) break;
    auto [ec, socket] = co_await listener->acceptor.async_accept(guard.bind(kTuple));
    if (ec == asio::error::connection_aborted) continue;  // gone before it was taken
    if (ec) break;
    boost::system::error_code ignored;
    const std::string source = socket.remote_endpoint(ignored).address().to_string();
    if (!reachedPublished(*listener, socket) || race->slots.refuses(source)) {
      socket.close(ignored);
      continue;
    }
    // What arrived with the connection is judged before it may take a slot:
    // bytes that are no client hello cost nothing more, and a whole hello
    // makes the connection one that no newcomer can evict.
    std::vector<std::uint8_t> hello;
    const HelloProgress early = identity->host ? peekHello(socket, hello) : HelloProgress::Incomplete;
    if (early == HelloProgress::NotTls) {
      socket.close(ignored);
      continue;
    }
    const Clock::time_point now = Clock::now();
    HandshakeSlots::Admission admission = race->slots.admit(now, source);
    if (admission.evicted) {
      if (auto it = race->connections.find(*admission.evicted); it != race->connections.end()) {
        ContextPtr evicted = std::move(it->second);
        race->connections.erase(it);
        evicted->cancel();
      }
    }
    if (!admission.admitted) {
      socket.close(ignored);
      continue;
    }
    const Clock::time_point until = std::min(race->deadline, now + kHandshakeLimit);
    ContextPtr connection = Context::withDeadline(race->group, until);
    race->connections.emplace(*admission.admitted, connection);
    if (early == HelloProgress::Complete) race->slots.helloComplete(*admission.admitted);
    ++race->pending;
    asio::co_spawn(race->group->executor(),
                   secureAccepted(race, *admission.admitted, connection, until, std::move(socket), std::move(hello),
                                  identity, peerKey, source),
                   asio::detached);
  }
  race->accepting = false;
  race->changed.notify();
}

}  // namespace

asio::awaitable<SecurePtr> DirectListener::acceptSecure(const ContextPtr& attempt, Clock::time_point deadline,
                                                        SessionIdentityPtr identity, const std::string& peerKey) {
  auto race = std::make_shared<AcceptRace>(attempt, deadline);
  CancelOnExit endRace(race->group);
  asio::co_spawn(attempt->executor(), acceptLoop(race, state_, std::move(identity), peerKey), asio::detached);
  while (!race->winner && (race->accepting || race->pending > 0)) {
    if (co_await race->changed.wait(*attempt)) break;
  }
  co_return race->winner;
}

asio::awaitable<SecurePtr> dialSecure(const ContextPtr& attempt, const ContextPtr& directContext,
                                      Clock::time_point deadline, const Candidate& candidate,
                                      const SessionIdentity& identity, const std::string& peerKey) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(candidate.IP, ec);
  if (ec) co_return nullptr;
  tcp::socket socket(attempt->executor());
  {
    ContextPtr dialContext = Context::withTimeout(directContext, kCandidateDialTimeout);
    CancelOnExit release(dialContext);
    OperationGuard guard(*dialContext);
    if (guard.error()) co_return nullptr;
    auto [connectError] = co_await socket.async_connect(
        tcp::endpoint(address, static_cast<std::uint16_t>(candidate.Port)), guard.bind(kTuple));
    if (connectError) co_return nullptr;
  }
  noDelay(socket);
  auto [channel, err] = co_await handshakePeer(attempt, identity, peerKey, tcpStream(std::move(socket)), deadline);
  co_return err ? nullptr : channel;
}

}  // namespace kv::transport
