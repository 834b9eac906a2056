#include "transport/session/relay_dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "transport/api.h"
#include "transport/errors.h"
#include "transport/session/relay_websocket.h"

namespace kv::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kViewLeaseHeader = "X-Kestrovane-View-Lease";
// Outgoing messages are masked through this buffer, one socket write per
// buffer full: a video packet's message (its TLS records, ~131 KiB) fits once.
constexpr std::size_t kWriteBufferBytes = 160 * 1024;

bool isTerminalStatus(int status) { return isTerminal(Error::of<StatusError>(status)); }

}  // namespace

std::string relayEndpoint(const std::string& origin, const std::string& session) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return {};
  // The API's URL of the relay route, under the WebSocket scheme that matches the origin's.
  std::string scheme = parsed->scheme_id() == boost::urls::scheme::https ? "wss" : "ws";
  return scheme + apiURL(origin, "relay/" + session).substr(parsed->scheme().size());
}

asio::awaitable<Error> openRelay(ContextPtr dialContext, const ContextPtr& carrierContext, const ServiceAccess& access,
                                 RelayDialOptions options, RelayOpening* out) {
  OpenedConnection connection;
  if (Error err = co_await httpClient(dialContext->executor())
                      .open(dialContext, relayEndpoint(access.origin, access.session), options.deadline, &connection)) {
    co_return err;
  }
  co_return co_await upgradeRelay(std::move(connection), std::move(dialContext), carrierContext, access,
                                  std::move(options), out);
}

asio::awaitable<Error> upgradeRelay(OpenedConnection connection, ContextPtr dialContext,
                                    const ContextPtr& carrierContext, const ServiceAccess& access,
                                    RelayDialOptions options, RelayOpening* out) {
  auto ws = std::make_unique<RelayWebSocket>(std::move(*connection.stream));
  websocket::permessage_deflate noCompression;
  noCompression.client_enable = false;
  ws->set_option(noCompression);
  ws->set_option(websocket::stream_base::decorator([token = access.token](websocket::request_type& request) {
    request.set(beast::http::field::authorization, "Bearer " + token);
    request.set(kViewLeaseHeader, "1");
  }));
  ws->read_message_max(kRelayMessageMax);
  // One frame per message, masked and written in as few pieces as possible
  // (the default masks through a 4 KiB buffer, one socket write each).
  ws->auto_fragment(false);
  ws->write_buffer_bytes(kWriteBufferBytes);

  websocket::response_type response;
  {
    OperationGuard guard(*dialContext, options.deadline);
    if (Error err = guard.error()) {
      ws->next_layer().close();
      co_return err;
    }
    auto [ec] = co_await ws->async_handshake(response, connection.hostHeader, connection.target, guard.bind(kTuple));
    if (ec) {
      ws->next_layer().close();
      int status = static_cast<int>(response.result_int());
      if (ec == websocket::error::upgrade_declined && isTerminalStatus(status)) {
        co_return Error::of<StatusError>(status);
      }
      if (ec == websocket::error::upgrade_declined && status >= 300 && status < 400) co_return errRedirectDenied;
      co_return guard.result(ec);
    }
  }
  auto granted = response.find(kViewLeaseHeader);
  const bool leases = options.wantLeases && granted != response.end() && granted->value() == "1";
  *out = startRelayCarrier(carrierContext, std::move(ws), leases, std::move(options.proof));
  co_return Error{};
}

}  // namespace kv::transport
