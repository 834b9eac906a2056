#pragma once

// The proxy of one connection attempt: the sources of proxy.h read now
// (settings can change between attempts), the system's settings off the
// event loop and within a time limit.

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "transport/async/context.h"
#include "transport/proxy.h"
#include "transport/service_access.h"

namespace kv::transport {

// How long the system's settings, an automatic-configuration script
// included, may take; without an answer by then the attempt goes direct.
inline constexpr std::chrono::milliseconds kSystemProxyLimit{3000};
inline constexpr std::chrono::milliseconds kProxyScriptLimit{2500};

boost::asio::awaitable<ProxyDecision> chooseProxy(ContextPtr context, const ServiceAccess& access);

}  // namespace kv::transport
