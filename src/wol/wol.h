#pragma once

// Wake-on-LAN: argument parsing, the magic packet and its delivery.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace kv::wol {

using Mac = std::array<std::uint8_t, 6>;

inline constexpr std::uint16_t kPort = 9;
inline constexpr int kDefaultCount = 3;
inline constexpr int kPauseMs = 150;
inline constexpr std::size_t kPacketSize = 102;

// Hardware address in the colon, dash or dotted notation. Addresses of 8 or
// 20 bytes parse (the result then holds that many bytes) so the caller can
// refuse them as such; anything else gives nothing.
std::optional<std::vector<std::uint8_t>> parseHardwareAddress(std::string_view text);

// Dotted-decimal IPv4 without leading zeros, or an IPv4-mapped IPv6 address.
// Returns the address in network byte order.
std::optional<std::uint32_t> parseBroadcast(std::string_view text);

// The packet count: the argument when it is an integer from 1 to 10, else 3.
int parseCount(const char* text);

std::array<std::uint8_t, kPacketSize> magicPacket(const Mac& mac);

std::string formatMac(const Mac& mac);
std::string formatIPv4(std::uint32_t networkOrder);

// Sends one datagram over a fresh broadcast-enabled UDP socket connected to
// (address, port).
Status send(const std::uint8_t* packet, std::size_t size, std::uint32_t address, std::uint16_t port);

// The whole program: arguments (without the program name), output streams;
// returns the exit status.
int run(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace kv::wol
