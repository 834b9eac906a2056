// Interface enumeration through getifaddrs, which Linux and macOS both offer.
// One call lists every interface with its flags and addresses; the index is
// looked up by name, once per interface that can matter.

#include "transport/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

namespace kv::transport {
namespace {

std::span<const std::uint8_t> addressBytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return {reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return {reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16};
  }
  return {};
}

// "address/prefix"; a mask that is not a prefix is written in hexadecimal,
// which no address/prefix parser accepts, so such an address never counts.
std::string prefixedText(std::span<const std::uint8_t> address, std::span<const std::uint8_t> mask) {
  std::string text = addressText(address);
  text += '/';
  int prefix = mask.size() == address.size() ? prefixLength(mask) : -1;
  if (prefix >= 0) {
    text += std::to_string(prefix);
  } else {
    for (std::uint8_t b : mask) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      text += hex;
    }
  }
  return text;
}

// Linux lists secondary IPv4 addresses under their label ("eth0:1"); they
// belong to the interface named before the colon.
std::string_view interfaceName(const char* name) {
  std::string_view n(name == nullptr ? "" : name);
  return n.substr(0, n.find(':'));
}

}  // namespace

std::error_code listInterfaces(std::vector<NetworkInterface>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {errno, std::system_category()};
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);

  std::vector<std::string_view> names;  // parallel to out
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    std::string_view name = interfaceName(it->ifa_name);
    std::size_t slot = 0;
    while (slot < names.size() && names[slot] != name) ++slot;
    if (slot == names.size()) {
      names.push_back(name);
      NetworkInterface& added = out.emplace_back();
      added.up = (it->ifa_flags & IFF_UP) != 0;
      added.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    }
    NetworkInterface& iface = out[slot];
    std::span<const std::uint8_t> address = addressBytes(it->ifa_addr);
    if (address.empty()) continue;
    iface.addresses.push_back(prefixedText(address, addressBytes(it->ifa_netmask)));
    if (iface.index == 0 && iface.up && !iface.loopback) {
      std::string cname(name);
      iface.index = if_nametoindex(cname.c_str());
      if (iface.index == 0) return {errno, std::system_category()};
    }
  }
  return {};
}

}  // namespace kv::transport
