/*
 * Turns raw address and netmask bytes into the text and prefix length that an address entry is
 * made of. Input that does not fit is reported through the return value, as an empty string or -1.
 */
#include "transport/network_interfaces.h"

#include <algorithm>
#include <cstdio>

namespace kv::transport {

std::string addressText(std::span<const std::uint8_t> b) {
  char buf[48];
  if (b.size() == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  if (b.size() != 16) return {};
  if (std::equal(b.begin(), b.begin() + 12, kIPv4MappedPrefix)) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // For fd00::5 the zero run starts at 1 and has length 6: `i` becomes 6 here and the loop's
      // own increment moves on to group 7.
      i += bestLen - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    text += buf;
  }
  return text;
}

int prefixLength(std::span<const std::uint8_t> mask) {
  int ones = 0;
  std::size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) ones += 8;
  if (i < mask.size()) {
    std::uint8_t partial = mask[i];
    while (partial & 0x80) {
      ++ones;
      partial = static_cast<std::uint8_t>(partial << 1);
    }
    // A byte of 0xf0 shifts down to zero after four ones, while 0xf4 leaves 0x40, a one after a
    // zero.
    if (partial != 0) return -1;
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return -1;
    }
  }
  return ones;
}

}  // namespace kv::transport
