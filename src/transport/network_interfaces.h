#pragma once

// The machine's network interfaces as the system lists them, reduced to what
// the network fingerprint looks at. Kept free of Asio so that the enumeration
// can be used and tested on its own.

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace kv::transport {

struct NetworkInterface {
  unsigned index = 0;  // the system's interface index
  bool up = false;     // administratively up (running or not)
  bool loopback = false;
  // Each address in its standard text form with its prefix length,
  // e.g. "192.168.1.20/24" or "fd00::5/64".
  std::vector<std::string> addresses;
};

// One enumeration of every interface and its IPv4/IPv6 addresses. The index
// is only looked up for interfaces that are up, not loopback and hold an
// address (it stays 0 otherwise), so that one enumeration costs one listing
// plus one index lookup per interface that can matter.
std::error_code listInterfaces(std::vector<NetworkInterface>& out);

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
inline constexpr std::uint8_t kIPv4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The standard text form of an address: dotted decimal for 4 bytes; for 16
// bytes lower-case hexadecimal groups without leading zeros, the longest run
// of two or more zero groups (the first on a tie) written as "::", and IPv4-mapped
// addresses as ::ffff:a.b.c.d. Any other length gives "".
std::string addressText(std::span<const std::uint8_t> bytes);

// The prefix length of a netmask, or -1 when the mask is not a run of ones
// followed by zeros.
int prefixLength(std::span<const std::uint8_t> mask);

}  // namespace kv::transport
