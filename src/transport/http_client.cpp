#include "transport/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <map>

#include "common/json.h"
#include "transport/async/paced_stream.h"
#include "transport/http_trust.h"
#include "transport/proxy_tunnel.h"

namespace kv::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const Error errRedirectDenied = Error::make("redirect denied");

namespace {

// Completions come back as tuples holding the error code instead of throwing, so that the guard
// can turn the code into an Error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string hostHeader;
  std::string path;  // path and query
  std::string key;   // pool key
};

Error parseTarget(const std::string& url, Target* out) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::make("invalid request URL");
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() == boost::urls::scheme::https || u.scheme_id() == boost::urls::scheme::wss) {
    out->tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http && u.scheme_id() != boost::urls::scheme::ws) {
    return Error::make("unsupported URL scheme");
  }
  out->host = u.host_address();
  if (out->host.empty()) return Error::make("invalid request URL");
  // A URL may have a colon with no digits after it; that counts as no port and takes the scheme's
  // default.
  out->port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (out->tls ? "443" : "80");
  // The resolver wants a bare IPv6 address, while the Host header needs it in brackets.
  std::string hostText = u.host_type() == boost::urls::host_type::ipv6 ? "[" + out->host + "]" : out->host;
  bool defaultPort = out->port == (out->tls ? "443" : "80");
  out->hostHeader = defaultPort ? hostText : hostText + ":" + out->port;
  out->path = std::string(u.encoded_path());
  if (out->path.empty()) out->path = "/";
  if (u.has_query()) out->path += "?" + std::string(u.encoded_query());
  // The scheme is part of the key, so a plain connection is never reused for TLS to the same host
  // and port. ws counts as http here, and wss as https.
  out->key = std::string(out->tls ? "https://" : "http://") + out->hostHeader;
  return {};
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One connection to one origin, plain or TLS.
struct Connection {
  Connection(const asio::any_io_executor& executor, asio::ssl::context* tlsContext) : plain(executor) {
    // The TLS stream owns a socket of its own; `plain` then stays unopened, so code must go
    // through `socket()` to reach the one in use.
    if (tlsContext != nullptr) tls.emplace(executor, *tlsContext);
  }
  tcp::socket& socket() { return tls ? tls->next_layer() : plain; }
  const tcp::socket& socket() const { return tls ? tls->next_layer() : plain; }
  // Errors are ignored, so closing a connection that is already closed or was never connected does
  // no harm.
  void close() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // Runs one operation on whichever stream is in use, under a fresh guard that can refuse before
  // anything starts. Both branches are compiled, so `operation` must accept either stream type. It
  // is taken by value to live in this frame: a coroutine lambda reaches its captures through its
  // closure, which must outlast the await.
  template <class Operation>
  asio::awaitable<Error> run(Context& context, Clock::time_point deadline, Operation operation) {
    OperationGuard guard(context, deadline);
    if (Error err = guard.error()) co_return err;
    error_code ec = tls ? co_await operation(*tls, guard.bind(kTuple)) : co_await operation(plain, guard.bind(kTuple));
    co_return guard.result(ec);
  }

  tcp::socket plain;  // the socket itself, or unused below a TLS stream
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  // Holds bytes received beyond what the parser has consumed. Header and body reads must share it,
  // or the start of a body that arrived with the header would be lost.
  boost::beast::flat_buffer buffer;
  std::string key;
};

// Completion results differ by operation; keep only the error code.
template <class Stream, class Token>
asio::awaitable<error_code> writeRequest(Stream& stream, http::request<http::string_body>& request, Token token) {
  auto [ec, n] = co_await http::async_write(stream, request, token);
  co_return ec;
}

}  // namespace

struct HttpClient::Impl {
  asio::ssl::context& tlsContext() {
    if (!tls) {
      tls.emplace(asio::ssl::context::tls_client);
      trustSystemCertificates(tls->native_handle());
      // Without this mode an OpenSSL client would carry on with the handshake even after the
      // certificate check failed.
      tls->set_verify_mode(asio::ssl::verify_peer);
      SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    }
    return *tls;
  }

  // Takes the most recently pooled connection first and drops those closed on this side. An open
  // socket does not show whether the server has hung up, which is why `send` has its retry.
  std::unique_ptr<Connection> takeIdle(const std::string& key) {
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      std::unique_ptr<Connection> conn = std::move(it->second.back());
      it->second.pop_back();
      if (conn->socket().is_open()) return conn;
      conn->close();
    }
    return nullptr;
  }

  void putIdle(std::unique_ptr<Connection> conn) {
    auto& list = idle[conn->key];
    // With the limit of 2, a third connection finishing for the same origin is closed instead of
    // kept.
    if (list.size() >= kIdlePerOriginMax) {
      conn->close();
      return;
    }
    list.push_back(std::move(conn));
  }

  asio::awaitable<Error> dial(Context& context, Clock::time_point deadline, const Target& target,
                              std::unique_ptr<Connection>* out) {
    auto executor = context.executor();
    auto conn = std::make_unique<Connection>(executor, target.tls ? &tlsContext() : nullptr);
    conn->key = target.key;

    if (std::optional<ProxyServer> through = proxyFor(target)) {
      if (Error err = co_await openTunnel(context, deadline, conn->socket(), *through, target.host, target.port)) {
        co_return err;
      }
    } else if (Error err = co_await connectDirectly(context, deadline, target, conn->socket())) {
      co_return err;
    }
    if (conn->tls) {
      SSL* ssl = conn->tls->native_handle();
      if (!isIpLiteral(target.host)) SSL_set_tlsext_host_name(ssl, target.host.c_str());
      conn->tls->set_verify_callback(asio::ssl::host_name_verification(target.host));
      if (Error err = co_await clientHandshake(context, deadline, *conn->tls)) co_return err;
    }
    *out = std::move(conn);
    co_return Error{};
  }

  asio::awaitable<Error> connectDirectly(Context& context, Clock::time_point deadline, const Target& target,
                                         tcp::socket& socket) {
    tcp::resolver resolver(socket.get_executor());
    tcp::resolver::results_type endpoints;
    {
      OperationGuard guard(context, deadline);
      if (Error err = guard.error()) co_return err;
      auto [ec, results] = co_await resolver.async_resolve(target.host, target.port, guard.bind(kTuple));
      if (Error err = guard.result(ec)) co_return err;
      endpoints = std::move(results);
    }
    OperationGuard guard(context, deadline);
    if (Error err = guard.error()) co_return err;
    auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, guard.bind(kTuple));
    co_return guard.result(ec);
  }

  // A copy: the proxy may change while a connection is being made.
  std::optional<ProxyServer> proxyFor(const Target& target) const {
    if (!proxy || target.host != proxy->first.host || target.port != proxy->first.port) return std::nullopt;
    return proxy->second;
  }

  std::optional<asio::ssl::context> tls;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  std::optional<std::pair<ServiceHost, ProxyServer>> proxy;  // the service, and the proxy to it
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() { closeIdle(); }

void HttpClient::useProxy(const ServiceHost& service, std::optional<ProxyServer> proxy) {
  std::optional<std::pair<ServiceHost, ProxyServer>> next;
  if (proxy) next.emplace(service, std::move(*proxy));
  if (impl_->proxy == next) return;
  impl_->proxy = std::move(next);
  closeIdle();
}

// Reaches only pooled connections. One that a running `send` has taken is untouched and may still
// enter the pool afterwards.
void HttpClient::closeIdle() {
  for (auto& [key, list] : impl_->idle) {
    for (auto& conn : list) conn->close();
  }
  impl_->idle.clear();
}

std::size_t HttpClient::idleCount() const {
  std::size_t count = 0;
  for (const auto& [key, list] : impl_->idle) count += list.size();
  return count;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (json::keyEqualFold(key, name) && key.size() == name.size()) return value;
  }
  return std::nullopt;
}

namespace {

using Message = http::request<http::string_body>;
using Parser = http::response_parser<http::buffer_body>;

// Moves the body out of `request`, so it can be called once per request. `set` replaces earlier
// fields: a repeated name keeps its last value, and a Host given by the caller wins over the one
// derived from the URL.
Message buildMessage(HttpRequest& request, const Target& target) {
  Message message;
  message.method(http::string_to_verb(request.method));
  // A method Beast does not know is sent by its text instead.
  if (message.method() == http::verb::unknown) message.method_string(request.method);
  message.target(target.path);
  message.version(11);
  message.set(http::field::host, target.hostHeader);
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (request.body) {
    message.body() = std::move(*request.body);
    // Derives Content-Length from the body, so the body must already be in place.
    message.prepare_payload();
  }
  return message;
}

// Writes the request on `conn` and reads the answer's header into `parser`.
asio::awaitable<Error> writeAndReadHeader(Context& context, Clock::time_point deadline, Connection& conn,
                                          Message& message, std::optional<Parser>& parser) {
  // The message is written by reference and not consumed, which lets `send` write it again on a
  // second connection.
  if (Error err = co_await conn.run(context, deadline,
                                    [&](auto& stream, auto token) { return writeRequest(stream, message, token); })) {
    co_return err;
  }
  // Each attempt needs a new parser, as one that has seen a failed answer cannot start over.
  parser.emplace();
  // Beast's own limit could fail an answer merely for its announced length; `readBody` caps the
  // bytes taken instead.
  parser->body_limit(boost::none);
  co_return co_await conn.run(context, deadline, [&](auto& stream, auto token) -> asio::awaitable<error_code> {
    auto [ec, n] = co_await http::async_read_header(stream, conn.buffer, *parser, token);
    co_return ec;
  });
}

// A failure that a connection closed by the server while it sat in the pool
// shows before any answer byte.
bool staleConnection(const Error& err) {
  // Depending on timing, the server's close shows up in the write or in the read that follows. A
  // time-out is not listed, so it is never retried.
  return isEndOfStream(err) || err.hasCode(asio::error::connection_reset) || err.hasCode(asio::error::broken_pipe) ||
         isUnexpectedEnd(err);
}

// Keeps the fields in the order received, duplicates included, which is what makes `header` return
// the first value.
void copyHead(const Parser& parser, HttpResponse* response) {
  const auto& head = parser.get();
  response->status = static_cast<int>(head.result_int());
  for (const auto& field : head) {
    response->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
}

// Reads at most `limit` body bytes into `body`.
asio::awaitable<Error> readBody(Context& context, Clock::time_point deadline, Connection& conn, Parser& parser,
                                std::size_t limit, std::string& body) {
  // The announced length is only a hint and is capped by the limit, so a huge claim cannot cause a
  // huge allocation.
  if (auto length = parser.content_length()) body.reserve(std::min<std::uint64_t>(*length, limit));
  char chunk[16384];
  // With a limit of 20000 and a longer body, full reads take 16384 and then 3616 bytes. The loop
  // then ends with the parser not done, and `send` closes the connection.
  while (!parser.is_done() && body.size() < limit) {
    const std::size_t want = std::min(sizeof chunk, limit - body.size());
    // The parser moves this window forward as it fills it, so it is set anew each round.
    parser.get().body().data = chunk;
    parser.get().body().size = want;
    if (Error err = co_await conn.run(context, deadline, [&](auto& stream, auto token) -> asio::awaitable<error_code> {
          auto [ec, n] = co_await http::async_read_some(stream, conn.buffer, parser, token);
          // `need_buffer` only means that the window is full, which is normal progress here.
          co_return ec == http::error::need_buffer ? error_code() : ec;
        })) {
      co_return err;
    }
    // The parser leaves the unused space in `size`: with 16384 wanted and 384 left, 16000 bytes
    // are appended.
    body.append(chunk, want - parser.get().body().size);
  }
  co_return Error{};
}

}  // namespace

asio::awaitable<Error> HttpClient::send(ContextPtr context, HttpRequest request, std::size_t bodyLimit,
                                        HttpResponse* response, StatusRange bodyStatuses) {
  *response = HttpResponse{};
  // One deadline covers both attempts: if a stale connection costs 1 second, the fresh one has 4
  // left.
  const Clock::time_point deadline = Clock::now() + kRequestTimeout;
  Target target;
  if (Error err = parseTarget(request.url, &target)) co_return err;
  Message message = buildMessage(request, target);

  // A pooled connection may have been closed by the server meanwhile; such a
  // failure before any answer byte is retried once on a fresh connection.
  std::unique_ptr<Connection> conn = impl_->takeIdle(target.key);
  bool reused = conn != nullptr;
  std::optional<Parser> parser;
  for (;;) {
    if (!conn) {
      if (Error err = co_await impl_->dial(*context, deadline, target, &conn)) co_return err;
    }
    Error err = co_await writeAndReadHeader(*context, deadline, *conn, message, parser);
    if (!err) break;
    conn->close();
    conn.reset();
    // Only a failure on a pooled connection is retried. `conn` is now empty, so the next round
    // dials instead of trying another pooled connection, and with `reused` cleared there are at
    // most two rounds.
    if (!reused || !staleConnection(err) || context->done()) co_return err;
    reused = false;
  }

  copyHead(*parser, response);
  // A redirect status without a Location goes on as an ordinary answer. When denied, `response`
  // already holds the status and headers.
  if (isRedirect(response->status) && response->header("Location")) {
    conn->close();
    co_return errRedirectDenied;
  }
  if (bodyLimit > 0 && bodyStatuses.contains(response->status)) {
    // If reading fails midway, `response` keeps the head and the bytes received so far.
    if (Error err = co_await readBody(*context, deadline, *conn, *parser, bodyLimit, response->body)) {
      conn->close();
      co_return err;
    }
  }
  // Only a connection whose answer was read to its end can carry another.
  if (parser->is_done() && parser->keep_alive()) {
    impl_->putIdle(std::move(conn));
  } else {
    conn->close();
  }
  co_return Error{};
}

asio::awaitable<Error> HttpClient::open(ContextPtr context, const std::string& url, Clock::time_point deadline,
                                        OpenedConnection* out) {
  Target target;
  if (Error err = parseTarget(url, &target)) co_return err;
  std::unique_ptr<Connection> conn;
  if (Error err = co_await impl_->dial(*context, deadline, target, &conn)) co_return err;
  // The protocol on top sends small messages of its own (TLS records of the
  // peer channel): no waiting for the peer's delayed acknowledgement.
  error_code ignored;
  conn->socket().set_option(tcp::no_delay(true), ignored);
  // Handed over as a byte stream paced to its path, like a direct peer's
  // socket.
  auto executor = conn->socket().get_executor();
  std::shared_ptr<StreamImpl> stream;
  if (conn->tls) {
    stream = std::make_shared<PacedStream<asio::ssl::stream<tcp::socket>>>(std::move(*conn->tls));
  } else {
    stream = std::make_shared<PacedStream<tcp::socket>>(std::move(conn->plain));
  }
  out->stream.emplace(executor, std::move(stream));
  out->hostHeader = target.hostHeader;
  out->target = target.path;
  co_return Error{};
}

namespace {

// The client of one event loop. An asio service, so it lives exactly as
// long as the loop: shutting the loop down closes the pooled connections
// while the socket services under them still run (they are registered
// first, see `httpClient`, and so are shut down after this one).
class HttpClientService final : public asio::execution_context::service {
 public:
  using key_type = HttpClientService;
  static inline asio::execution_context::id id;

  explicit HttpClientService(asio::execution_context& context) : asio::execution_context::service(context) {}

  HttpClient client;

 private:
  // Empties the pool, so the client's destructor later finds nothing left to close.
  void shutdown() override { client.closeIdle(); }
};

}  // namespace

HttpClient& httpClient(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  // The check limits the warm-up to the first call on a loop; after that `use_service` returns the
  // existing client.
  if (!asio::has_service<HttpClientService>(context)) {
    // Registers the socket services ahead of ours.
    tcp::socket warmUp(executor);
  }
  return asio::use_service<HttpClientService>(context).client;
}

}  // namespace kv::transport
