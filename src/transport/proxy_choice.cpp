#include "transport/proxy_choice.h"

#include <cstdlib>

#include "transport/async/off_loop.h"
#include "transport/proxy_system.h"

namespace kv::transport {

namespace {

const char* environmentValue(const char* name) { return std::getenv(name); }

}  // namespace

boost::asio::awaitable<ProxyDecision> chooseProxy(ContextPtr context, const ServiceAccess& access) {
  std::optional<ServiceHost> service = serviceHost(access.origin);
  if (!service) co_return ProxyDecision{};
  if (auto decided = decideProxyWithoutSystem(access.proxy, readProxyEnvironment(environmentValue), *service)) {
    co_return std::move(*decided);
  }
  // The script is asked about the service's URL (its origin).
  std::optional<SystemProxySettings> settings = co_await runOffLoop<SystemProxySettings>(
      *context, kSystemProxyLimit, [url = access.origin] { return systemProxySettings(url, kProxyScriptLimit); });
  if (!settings) co_return ProxyDecision{};
  co_return decideSystemProxy(*settings, *service);
}

}  // namespace kv::transport
