// The host side of the secure peer channel on a loopback port, for tests that
// drive it with a TLS client that is not ours.
//
//   secure_peer --seed HEX --peer-key HEX --session TEXT
//
// Prints "listening <port>", accepts one connection and secures it, then
// prints "secured" or "failed <error>". A secured channel answers each ping
// with a pong and echoes every other packet until the channel fails, which
// prints "ended <error>". Every wait is bounded.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "transport/async/tcp_stream.h"
#include "transport/handshake_peer.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace kv::transport;

namespace {

constexpr int kPacketsMax = 1000;

std::optional<std::string> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(std::string(text.substr(i, 2)).c_str(), "%2x", &value) != 1) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

void say(std::string_view word, const Error& err = {}) {
  std::string line(word);
  if (err) {
    std::string message = err.message();
    line += " " + message.substr(0, message.find('\n'));
  }
  std::cout << line << std::endl;
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, SessionIdentity identity, std::string peerKey) {
  auto background = Context::background(co_await asio::this_coro::executor);
  auto acceptLimit = Context::withTimeout(background, 10s);
  CancelOnExit release(acceptLimit);
  OperationGuard guard(*acceptLimit);
  auto [ec, socket] = co_await acceptor.async_accept(guard.bind(asio::as_tuple(asio::use_awaitable)));
  if (Error err = guard.result(ec)) {
    say("failed", err);
    co_return;
  }
  auto [secure, err] =
      co_await handshakePeer(background, identity, std::move(peerKey), tcpStream(std::move(socket)), Clock::now() + 5s);
  if (err) {
    say("failed", err);
    co_return;
  }
  say("secured");
  for (int i = 0; i < kPacketsMax; ++i) {
    Packet packet;
    if (Error received = co_await secure->receive(*Context::withTimeout(background, 10s), packet)) {
      say("ended", received);
      break;
    }
    const PacketKind kind = packet.kind == PacketKind::Ping ? PacketKind::Pong : packet.kind;
    if (Error sent = co_await secure->send(*Context::withTimeout(background, 5s), kind, packet.payload())) {
      say("ended", sent);
      break;
    }
  }
  secure->close();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> seed;
  std::optional<std::string> peerKey;
  SessionIdentity identity;
  identity.host = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--seed") seed = fromHex(argv[i + 1]);
    if (flag == "--peer-key") peerKey = fromHex(argv[i + 1]);
    if (flag == "--session") identity.session = argv[i + 1];
  }
  if (!seed || !peerKey) {
    std::cerr << "usage: secure_peer --seed HEX --peer-key HEX --session TEXT\n";
    return 2;
  }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;
  identity.seed = *seed;
  asio::co_spawn(io, serve(acceptor, std::move(identity), *peerKey), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(60s);
  return 0;
}
