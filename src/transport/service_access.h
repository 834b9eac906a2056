#pragma once

// How this side reaches the service: the origin, the device credential,
// the session the calls are about and the host application's proxy setting
// (the proxy of each attempt is chosen afresh from it: proxy_choice.h).
// Split once from the configuration at start-up and shared, never copied,
// by the API calls, the view-lease requester and the relay dial.

#include <memory>
#include <string>

namespace kv::transport {

struct ServiceAccess {
  std::string origin;
  std::string token;  // secret: never written anywhere
  std::string session;
  std::string proxy = {};  // the configuration's "proxy" key; its credentials are secrets too
};

using ServiceAccessPtr = std::shared_ptr<const ServiceAccess>;

}  // namespace kv::transport
