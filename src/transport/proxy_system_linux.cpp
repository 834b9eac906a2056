#include "transport/proxy_system.h"

namespace kv::transport {

SystemProxySettings systemProxySettings(const std::string&, std::chrono::milliseconds) { return {}; }

}  // namespace kv::transport
