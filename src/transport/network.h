#pragma once

// The network watcher: turns the machine's interface list into a fingerprint,
// polls it, and reports changes so that a connection attempt running over old
// addresses is abandoned and the next one waits for a usable network.

#include <string>
#include <string_view>
#include <vector>

#include "transport/network_interfaces.h"

namespace kv::transport {

struct networkState {
  std::string key;     // the fingerprint; empty when no address counts
  bool ready = false;  // at least one address counts

  friend bool operator==(const networkState&, const networkState&) = default;
};

// True when `prefixed` parses as address/prefix and the address is global
// unicast: not unspecified, loopback, multicast, link-local (169.254.0.0/16,
// fe80::/10) or 255.255.255.255. Private and unique-local ranges count.
bool addressCounts(std::string_view prefixed);

// The fingerprint of an interface list: one "index:address/prefix" entry per
// counting address of every interface that is up and not loopback, sorted
// bytewise and joined with "|".
networkState networkFingerprint(const std::vector<NetworkInterface>& interfaces);

}  // namespace kv::transport
