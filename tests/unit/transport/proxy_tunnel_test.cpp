// The tunnel request and the proxy's answers, against a small fake proxy on
// loopback that answers each connection as a case tells it.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>

#include "transport/errors.h"
#include "transport/proxy_tunnel.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Accepts one connection on loopback, reads the request's header, records
// it, writes `answer` (unless it is empty: then it stays silent) and, after
// the answer, echoes what the client sends (the tunnel's far end).
class FakeProxy {
 public:
  FakeProxy(asio::io_context& io, std::string answer)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answer_(std::move(answer)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ProxyServer server(std::string user = "", std::string password = "") const {
    ProxyServer s;
    s.host = "127.0.0.1";
    s.port = std::to_string(acceptor_.local_endpoint().port());
    s.user = std::move(user);
    s.password = std::move(password);
    return s;
  }
  const std::string& request() const { return request_; }

 private:
  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    std::string buffer;
    auto [readError, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kTuple);
    if (readError) co_return;
    request_ = buffer.substr(0, n);
    if (answer_.empty()) {
      held_ = std::move(socket);  // silent, and keeps the connection open
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(answer_), kTuple);
    char echo[256];
    for (;;) {
      auto [e, got] = co_await socket.async_read_some(asio::buffer(echo), kTuple);
      if (e) co_return;
      co_await asio::async_write(socket, asio::buffer(echo, got), kTuple);
    }
  }

  tcp::acceptor acceptor_;
  std::string answer_;
  std::string request_;
  std::optional<tcp::socket> held_;
};

struct Outcome {
  Error err;
  bool echoed = false;  // the tunnel carried bytes both ways afterwards
};

Outcome tunnel(asio::io_context& io, const ProxyServer& proxy, Clock::duration limit = 2s) {
  Outcome outcome;
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ContextPtr context = Context::background(io.get_executor());
        tcp::socket socket(io);
        outcome.err = co_await openTunnel(*context, Clock::now() + limit, socket, proxy, "service.example", "8443");
        if (outcome.err) co_return;
        co_await asio::async_write(socket, asio::buffer("ping", 4), kTuple);
        char back[4];
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(back), kTuple);
        outcome.echoed = !ec && std::string(back, n) == "ping";
      },
      asio::detached);
  io.run_for(10s);
  return outcome;
}

TEST(ProxyTunnel, Request) {
  ProxyServer plain;
  EXPECT_EQ(tunnelRequest(plain, "service.example", "443"),
            "CONNECT service.example:443 HTTP/1.1\r\nHost: service.example:443\r\n\r\n");
  EXPECT_EQ(tunnelRequest(plain, "fd00::2", "8443"), "CONNECT [fd00::2]:8443 HTTP/1.1\r\nHost: [fd00::2]:8443\r\n\r\n");
  ProxyServer withCredentials;
  withCredentials.user = "Aladdin";
  withCredentials.password = "open sesame";
  EXPECT_EQ(tunnelRequest(withCredentials, "service.example", "443"),
            "CONNECT service.example:443 HTTP/1.1\r\nHost: service.example:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(ProxyTunnel, Answers) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<ProxyError::Kind> kind;  // nothing: the tunnel opens
    int status;
  } cases[] = {
      {"established", "HTTP/1.1 200 Connection established\r\n\r\n", std::nullopt, 0},
      {"established, HTTP/1.0 with headers", "HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n", std::nullopt, 0},
      {"credentials", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       ProxyError::Kind::AuthRequired, 407},
      {"credentials, as some proxies refuse wrong ones", "HTTP/1.0 401 Unauthorized\r\n\r\n",
       ProxyError::Kind::AuthRequired, 401},
      {"forbidden, body unread", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", ProxyError::Kind::Refused,
       403},
      {"bad gateway", "HTTP/1.1 502 Bad Gateway\r\n\r\n", ProxyError::Kind::Refused, 502},
      {"not HTTP", "SSH-2.0-something\r\n\r\n", ProxyError::Kind::Failed, 0},
      {"bytes after an established tunnel", "HTTP/1.1 200 OK\r\n\r\nextra", ProxyError::Kind::Failed, 0},
      {"endless header", "HTTP/1.1 200 OK\r\n" + std::string(kProxyAnswerMax, 'x'), ProxyError::Kind::Failed, 0},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    FakeProxy proxy(io, c.answer);
    Outcome got = tunnel(io, proxy.server());
    EXPECT_EQ(proxy.request(), "CONNECT service.example:8443 HTTP/1.1\r\nHost: service.example:8443\r\n\r\n") << c.name;
    if (!c.kind) {
      EXPECT_FALSE(got.err) << c.name << ": " << got.err.message();
      EXPECT_TRUE(got.echoed) << c.name;
      continue;
    }
    const auto* failure = got.err.as<ProxyError>();
    ASSERT_NE(failure, nullptr) << c.name << ": " << got.err.message();
    EXPECT_EQ(failure->kind, *c.kind) << c.name;
    EXPECT_EQ(failure->status, c.status) << c.name;
    EXPECT_EQ(isTerminal(got.err), *c.kind == ProxyError::Kind::AuthRequired) << c.name;
  }
}

TEST(ProxyTunnel, CredentialsGoToTheProxyOnly) {
  asio::io_context io;
  FakeProxy proxy(io, "HTTP/1.1 200 OK\r\n\r\n");
  Outcome got = tunnel(io, proxy.server("alice", "s3cret"));
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_NE(proxy.request().find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos);
}

TEST(ProxyTunnel, SilentProxyRunsIntoTheDeadline) {
  asio::io_context io;
  FakeProxy proxy(io, "");
  const auto started = Clock::now();
  Outcome got = tunnel(io, proxy.server(), 300ms);
  const auto took = Clock::now() - started;
  const auto* failure = got.err.as<ProxyError>();
  ASSERT_NE(failure, nullptr) << got.err.message();
  EXPECT_EQ(failure->kind, ProxyError::Kind::Timeout);
  EXPECT_TRUE(isTimeout(got.err));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(ProxyTunnel, NobodyListening) {
  asio::io_context io;
  ProxyServer closed;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed.host = "127.0.0.1";
    closed.port = std::to_string(probe.local_endpoint().port());
  }
  Outcome got = tunnel(io, closed);
  const auto* failure = got.err.as<ProxyError>();
  ASSERT_NE(failure, nullptr) << got.err.message();
  EXPECT_EQ(failure->kind, ProxyError::Kind::Unreachable);
  EXPECT_FALSE(isTerminal(got.err));
}

TEST(ProxyTunnel, CancellationStaysCancellation) {
  asio::io_context io;
  FakeProxy proxy(io, "");
  Error err;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ContextPtr context = Context::withTimeout(Context::background(io.get_executor()), 5s);
        ContextPtr canceller = context;
        asio::steady_timer soon(io, 100ms);
        soon.async_wait([canceller](boost::system::error_code) { canceller->cancel(); });
        tcp::socket socket(io);
        err = co_await openTunnel(*context, Clock::now() + 5s, socket, proxy.server(), "service.example", "443");
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(isCanceled(err)) << err.message();
  EXPECT_EQ(err.as<ProxyError>(), nullptr);
}

}  // namespace
}  // namespace kv::transport
