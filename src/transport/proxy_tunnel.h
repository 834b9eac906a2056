#pragma once

// A tunnel through an HTTP proxy: a TCP connection to the proxy, then
// "CONNECT host:port" (with Basic credentials when the proxy server has
// them). Once the proxy answers 2xx, the socket carries the bytes to and
// from host:port unchanged, and the caller runs its TLS over it exactly as
// over a direct connection: the proxy never sees what is inside.
//
// - The proxy's name is resolved and connected to here; the target's name
//   is the proxy's to resolve.
// - Every step is bounded by `deadline` and the context.
// - The proxy's answer is read up to kProxyAnswerMax bytes, and only its
//   header: a refusal's body is never read.
// - Failures are ProxyError records wrapping their cause (errors.h), except
//   a cancelled context, whose error is returned as it is.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "transport/async/context.h"
#include "transport/async/error.h"
#include "transport/proxy.h"

namespace kv::transport {

inline constexpr std::size_t kProxyAnswerMax = 16384;

// The request sent for a tunnel to host:port (an IPv6 host without brackets).
std::string tunnelRequest(const ProxyServer& proxy, std::string_view host, std::string_view port);

// Connects `socket` (not yet open) to `proxy` and opens a tunnel to
// host:port through it.
boost::asio::awaitable<Error> openTunnel(Context& context, Clock::time_point deadline,
                                         boost::asio::ip::tcp::socket& socket, const ProxyServer& proxy,
                                         std::string host, std::string port);

}  // namespace kv::transport
