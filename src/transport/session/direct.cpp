#include "transport/session/direct.h"

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "transport/async/queue.h"
#include "transport/async/tcp_stream.h"
#include "transport/diagnostics.h"
#include "transport/handshake_peer.h"

namespace kv::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The handshake's small records go out at once instead of waiting for the
// peer's delayed acknowledgement (about 40 ms per exchange otherwise).
void noDelay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

bool privateIPv4(const std::uint8_t* b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The bytes of `text` as an address of `family` (AF_INET: dotted decimal
// only). inet_pton stops at a NUL: text with one inside is no address.
bool parseAddress(int family, std::string_view text, std::uint8_t* bytes) {
  char buffer[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  return inet_pton(family, buffer, bytes) == 1;
}

// The IPv4 address of an interface entry "address/prefix", also when written
// in IPv4-mapped IPv6 form.
bool interfaceIPv4(std::string_view entry, std::uint8_t* bytes) {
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
  return port >= 1024 && port <= 65535 && parseAddress(AF_INET, ip, bytes) && privateIPv4(bytes);
}

std::vector<Candidate> listenerCandidates(const std::vector<NetworkInterface>& interfaces, std::uint16_t port) {
  std::vector<Candidate> out;
  for (const NetworkInterface& iface : interfaces) {
    for (const std::string& entry : iface.addresses) {
      std::uint8_t b[4];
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
};

DirectListener::DirectListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

DirectListener::~DirectListener() { close(); }

void DirectListener::close() {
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
  if (listener->candidates_.empty()) return nullptr;  // closes it
  return listener;
}

namespace {

// Accepted connections racing to complete their handshakes.
struct AcceptRace {
  AcceptRace(const ContextPtr& attempt, Clock::time_point until)
      : group(Context::withDeadline(attempt, until)),
        deadline(until),
        changed(attempt->executor()),
        slotFreed(attempt->executor()) {}

  ContextPtr group;  // ends when the race is decided, the deadline passes or the attempt ends
  Clock::time_point deadline;
  Notifier changed;    // the outcome may have changed (main waits)
  Notifier slotFreed;  // a handshake finished (the accept loop waits)
  SecurePtr winner;
  int pending = 0;
  bool accepting = true;
};

// Spawned, so each shares or keeps what it is given.
asio::awaitable<void> secureAccepted(std::shared_ptr<AcceptRace> race, AnyStream connection,
                                     SessionIdentityPtr identity, std::string peerKey) {
  auto [channel, err] =
      co_await handshakePeer(race->group, *identity, std::move(peerKey), std::move(connection), race->deadline);
  --race->pending;
  if (!err && !race->winner) {
    race->winner = channel;
    race->group->cancel();  // stops accepting and ends the other handshakes
  } else if (!err) {
    channel->close();
  }
  race->slotFreed.notify();
  race->changed.notify();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<AcceptRace> race, std::shared_ptr<DirectListener::State> listener,
                                 SessionIdentityPtr identity, std::string peerKey) {
  while (!race->winner) {
    if (race->pending >= kPendingHandshakesMax) {
      if (co_await race->slotFreed.wait(*race->group)) break;
      continue;
    }
    OperationGuard guard(*race->group);
    if (guard.error()) break;
    auto [ec, socket] = co_await listener->acceptor.async_accept(guard.bind(kTuple));
    if (ec) break;
    noDelay(socket);
    ++race->pending;
    asio::co_spawn(race->group->executor(), secureAccepted(race, tcpStream(std::move(socket)), identity, peerKey),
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
