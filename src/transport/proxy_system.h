#pragma once

// The system's own proxy settings: one contract, one implementation per
// system, chosen by file.
//
// `systemProxySettings` reads the settings that matter for an https URL
// (the secure web proxy, its exceptions, "exclude simple host names") and,
// when an automatic-configuration script is in force, evaluates it for
// `serviceUrl` with the system's own evaluation, waiting at most
// `scriptLimit` for its answer. It may block (fetching the script touches
// the network): call it off the event loop (async/off_loop.h).
//
//   proxy_system_linux.cpp    no system settings: on Linux the environment's
//                             proxy variables are the convention.
//   proxy_system_darwin.cpp   the settings of System Settings > Network >
//                             Proxies, through CFNetwork.

#include <chrono>
#include <string>

#include "transport/proxy.h"

namespace kv::transport {

SystemProxySettings systemProxySettings(const std::string& serviceUrl, std::chrono::milliseconds scriptLimit);

}  // namespace kv::transport
