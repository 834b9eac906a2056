#pragma once

// How this side reaches the service: the origin, the device credential and
// the session the calls are about. Split once from the configuration at
// start-up and shared, never copied, by the API calls, the view-lease
// requester and the relay dial.

#include <memory>
#include <string>

namespace kv::transport {

struct ServiceAccess {
  std::string origin;
  std::string token;  // secret: never written anywhere
  std::string session;
};

using ServiceAccessPtr = std::shared_ptr<const ServiceAccess>;

}  // namespace kv::transport
