#include "transport/proxy_tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cctype>

#include "common/base64.h"
#include "transport/errors.h"

namespace kv::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string authority(std::string_view host, std::string_view port) {
  std::string text = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return text + ":" + std::string(port);
}

// A failure on the way as the proxy's: cancellation stays what it is.
Error proxyFailure(ProxyError::Kind kind, const Error& cause) {
  if (!cause || isCanceled(cause)) return cause;
  if (isTimeout(cause)) return Error::of<ProxyError>(ProxyError::Kind::Timeout, 0, cause);
  return Error::of<ProxyError>(kind, 0, cause);
}

// The status of "HTTP/1.x NNN ...", or 0.
int answerStatus(std::string_view head) {
  if (head.substr(0, 7) != "HTTP/1." || head.size() < 13 || head[8] != ' ') return 0;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(head[i]))) return 0;
    status = status * 10 + (head[i] - '0');
  }
  if (head[12] != ' ' && head[12] != '\r') return 0;
  return status;
}

asio::awaitable<Error> connectToProxy(Context& context, Clock::time_point deadline, tcp::socket& socket,
                                      const ProxyServer& proxy) {
  tcp::resolver resolver(socket.get_executor());
  tcp::resolver::results_type endpoints;
  {
    OperationGuard guard(context, deadline);
    if (Error err = guard.error()) co_return proxyFailure(ProxyError::Kind::Unreachable, err);
    auto [ec, results] = co_await resolver.async_resolve(proxy.host, proxy.port, guard.bind(kTuple));
    if (Error err = guard.result(ec)) co_return proxyFailure(ProxyError::Kind::Unreachable, err);
    endpoints = std::move(results);
  }
  OperationGuard guard(context, deadline);
  if (Error err = guard.error()) co_return proxyFailure(ProxyError::Kind::Unreachable, err);
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, guard.bind(kTuple));
  co_return proxyFailure(ProxyError::Kind::Unreachable, guard.result(ec));
}

// Reads the proxy's answer header into `head`: the bytes up to and
// including its empty line, at most kProxyAnswerMax. Nothing may follow it:
// the target has nothing to say before the client's first TLS record.
asio::awaitable<Error> readAnswerHead(Context& context, Clock::time_point deadline, tcp::socket& socket,
                                      std::string& head) {
  static const Error tooLarge = Error::make("proxy answer too large");
  static const Error trailing = Error::make("proxy answer followed by data");
  head.clear();
  char chunk[2048];
  for (;;) {
    OperationGuard guard(context, deadline);
    if (Error err = guard.error()) co_return proxyFailure(ProxyError::Kind::Failed, err);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), guard.bind(kTuple));
    head.append(chunk, n);
    const std::size_t end = head.find(kHeaderEnd);
    if (end != std::string::npos) {
      if (end + kHeaderEnd.size() != head.size() && answerStatus(head) / 100 == 2) {
        co_return proxyFailure(ProxyError::Kind::Failed, trailing);
      }
      head.resize(end + kHeaderEnd.size());
      co_return Error{};
    }
    if (Error err = guard.result(ec)) co_return proxyFailure(ProxyError::Kind::Failed, err);
    if (head.size() >= kProxyAnswerMax) co_return proxyFailure(ProxyError::Kind::Failed, tooLarge);
  }
}

}  // namespace

std::string tunnelRequest(const ProxyServer& proxy, std::string_view host, std::string_view port) {
  const std::string target = authority(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.hasCredentials()) {
    request += "Proxy-Authorization: Basic " + base64::encode(proxy.user + ":" + proxy.password) + "\r\n";
  }
  return request + "\r\n";
}

asio::awaitable<Error> openTunnel(Context& context, Clock::time_point deadline, tcp::socket& socket,
                                  const ProxyServer& proxy, std::string host, std::string port) {
  if (Error err = co_await connectToProxy(context, deadline, socket, proxy)) co_return err;
  {
    const std::string request = tunnelRequest(proxy, host, port);
    OperationGuard guard(context, deadline);
    if (Error err = guard.error()) co_return proxyFailure(ProxyError::Kind::Failed, err);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), guard.bind(kTuple));
    if (Error err = guard.result(ec)) co_return proxyFailure(ProxyError::Kind::Failed, err);
  }
  std::string head;
  if (Error err = co_await readAnswerHead(context, deadline, socket, head)) co_return err;
  const int status = answerStatus(head);
  if (status / 100 == 2) co_return Error{};
  static const Error refused = Error::make("tunnel refused");
  // A tunnel request reaches no one but the proxy, so a 401 is about the
  // proxy's credentials too (some proxies answer wrong ones with it).
  if (status == 407 || status == 401) {
    co_return Error::of<ProxyError>(ProxyError::Kind::AuthRequired, status, refused);
  }
  if (status == 0) co_return Error::of<ProxyError>(ProxyError::Kind::Failed, 0, Error::make("not an HTTP answer"));
  co_return Error::of<ProxyError>(ProxyError::Kind::Refused, status, refused);
}

}  // namespace kv::transport
