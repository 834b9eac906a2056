/*
 * Turns a hardware address and a broadcast address given as text into a wake packet and sends it
 * by UDP one to ten times. The run checks both addresses before it opens the first socket, and a
 * failure ends it with one line of error text and status 1. The JSON line is written only after
 * the last packet has gone out. An IPv4 address stays in network byte order from the parser
 * through sending to formatting.
 */
#include "wol/wol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/json.h"
#include "common/scope_exit.h"

namespace kv::wol {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads two characters without a bounds check, so callers must have checked the length of the text
// first.
bool hexByte(std::string_view s, std::size_t at, std::uint8_t* out) {
  int hi = hexDigit(s[at]), lo = hexDigit(s[at + 1]);
  if (hi < 0 || lo < 0) return false;
  *out = static_cast<std::uint8_t>(hi << 4 | lo);
  return true;
}

bool allowedLength(std::size_t n) { return n == 6 || n == 8 || n == 20; }

}  // namespace

std::optional<std::vector<std::uint8_t>> parseHardwareAddress(std::string_view s) {
  // The shortest accepted form is six bytes in dotted notation, such as 0011.2233.4455 with 14
  // characters. The check also makes the reads of s[2] and s[4] below valid.
  if (s.size() < 14) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (s[2] == ':' || s[2] == '-') {
    // n pairs of digits with n - 1 separators take 3n - 1 characters: 17 characters give 6 bytes,
    // 23 give 8 and 59 give 20.
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    const std::size_t n = (s.size() + 1) / 3;
    if (!allowedLength(n)) return std::nullopt;
    bytes.resize(n);
    for (std::size_t i = 0, x = 0; i < n; ++i, x += 3) {
      if (!hexByte(s, x, &bytes[i])) return std::nullopt;
      // Each separator must equal the first, so a mix of colons and dashes is refused. No
      // separator follows the last pair, and reading one there would run past the end.
      if (i + 1 < n && s[x + 2] != s[2]) return std::nullopt;
    }
    return bytes;
  }
  if (s[4] == '.') {
    // Groups of four digits, two bytes each, take five characters with their dot, except the last:
    // 14 characters give 2 * 15 / 5 = 6 bytes.
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    const std::size_t n = 2 * (s.size() + 1) / 5;
    if (!allowedLength(n)) return std::nullopt;
    bytes.resize(n);
    for (std::size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      if (!hexByte(s, x, &bytes[i]) || !hexByte(s, x + 2, &bytes[i + 1])) return std::nullopt;
      if (i + 2 < n && s[x + 4] != '.') return std::nullopt;
    }
    return bytes;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parseBroadcast(std::string_view text) {
  // Dotted decimal is checked by hand: four parts, 0-255, no leading zeros.
  if (text.find(':') == std::string_view::npos) {
    std::uint32_t host = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
      if (part > 0) {
        if (pos >= text.size() || text[pos] != '.') return std::nullopt;
        ++pos;
      }
      std::size_t start = pos;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) ++pos;
      // The scan takes up to four digits, so a part that is too long shows up as length 4 and is
      // refused here. What remains has at most three digits, which is why the result of from_chars
      // needs no check.
      const std::size_t len = pos - start;
      if (len == 0 || len > 3 || (len > 1 && text[start] == '0')) return std::nullopt;
      unsigned value = 0;
      std::from_chars(text.data() + start, text.data() + pos, value);
      if (value > 255) return std::nullopt;
      host = host << 8 | value;
    }
    if (pos != text.size()) return std::nullopt;
    return htonl(host);
  }
  // IPv6 text: only the IPv4-mapped form names an IPv4 address. inet_pton
  // reads a C string, so a NUL inside the text would cut it short unseen.
  if (text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, prefix, sizeof prefix) != 0) return std::nullopt;
  std::uint32_t address;
  // These four bytes are in network order already, so htonl must not be applied as it is for
  // dotted text.
  std::memcpy(&address, v6.s6_addr + 12, 4);
  return address;
}

int parseCount(const char* text) {
  if (!text) return kDefaultCount;
  std::string_view s(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the sign. from_chars accepts a minus itself, so without this check "--5"
  // would be read as -5, negated and taken as 5.
  if (s.empty() || s[0] < '0' || s[0] > '9') return kDefaultCount;
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing characters, as in "3x", and numbers too large for long long both give the default.
  if (ec != std::errc() || end != s.data() + s.size()) return kDefaultCount;
  if (negative) value = -value;
  return value >= 1 && value <= 10 ? static_cast<int>(value) : kDefaultCount;
}

std::array<std::uint8_t, kPacketSize> magicPacket(const Mac& mac) {
  std::array<std::uint8_t, kPacketSize> packet;
  // Six 0xFF bytes, then the address 16 times: 6 + 16 * 6 = 102 bytes, with the last copy starting
  // at offset 96.
  std::memset(packet.data(), 0xFF, 6);
  for (std::size_t k = 0; k < 16; ++k) std::memcpy(packet.data() + 6 + 6 * k, mac.data(), 6);
  return packet;
}

std::string formatMac(const Mac& mac) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i) s.push_back(':');
    s.push_back(hex[mac[i] >> 4]);
    s.push_back(hex[mac[i] & 0xF]);
  }
  return s;
}

std::string formatIPv4(std::uint32_t networkOrder) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{networkOrder};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

Status send(const std::uint8_t* packet, std::size_t size, std::uint32_t address, std::uint16_t port) {
  const std::string target = formatIPv4(address) + ":" + std::to_string(port);
  // Close-on-exec by fcntl: macOS has no SOCK_CLOEXEC, and this program
  // starts no other, so the window between the two calls does not matter.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Status::systemError("socket", errno);
  // Closes the socket on every return below. The returned status has read errno by then, so close
  // cannot change the reported error.
  ScopeExit closeSocket([fd] { ::close(fd); });
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Status::systemError("fcntl", errno);
  int on = 1;
  // The system refuses broadcast destinations on a socket without this option, so it has to be set
  // before the connect.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return Status::systemError("setsockopt", errno);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  // For UDP this sends nothing; it fixes the destination, so the send below needs no address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return Status::systemError("dial udp " + target + ": connect", errno);
  }
  ssize_t n = ::send(fd, packet, size, 0);
  if (n < 0) return Status::systemError("write udp " + target, errno);
  if (static_cast<std::size_t>(n) != size) return Status::failure("write udp " + target + ": short write");
  return Status::success();
}

int run(const std::vector<std::string>& args, std::string& out, std::string& err) {
  auto fail = [&](const std::string& message) {
    err += "kestrovane-wol: " + message + "\n";
    return 1;
  };
  if (args.size() < 2) return fail("usage: kestrovane-wol <mac> <broadcast> [count]");
  auto hw = parseHardwareAddress(args[0]);
  // Addresses of 8 and 20 bytes parse but stop here; the copy below relies on exactly six bytes.
  if (!hw || hw->size() != 6) return fail("invalid mac address");
  Mac mac;
  std::copy(hw->begin(), hw->end(), mac.begin());
  auto address = parseBroadcast(args[1]);
  if (!address) return fail("invalid broadcast address");
  const int count = parseCount(args.size() > 2 ? args[2].c_str() : nullptr);

  const auto packet = magicPacket(mac);
  for (int i = 0; i < count; ++i) {
    const Status sent = send(packet.data(), packet.size(), *address, kPort);
    // The first failure ends the run, even if earlier packets have already gone out.
    if (!sent.ok()) return fail("send failed: " + sent.message());
    // Pauses only between packets: the default three packets take two pauses, 300 ms in all.
    if (i + 1 < count) std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
  }
  // Reports the values as parsed, not as typed: a mapped IPv6 address appears in dotted form, the
  // hardware address in lower case with colons, and an unusable count as 3.
  json::ObjectWriter(out)
      .text("broadcast", formatIPv4(*address))
      .integer("count", count)
      .text("mac", formatMac(mac))
      .boolean("sent", true)
      .close();
  out.push_back('\n');
  return 0;
}

}  // namespace kv::wol
