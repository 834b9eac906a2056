#include "transport/network.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::transport {
namespace {

TEST(AddressCounts, GlobalUnicastOnly) {
  struct Case {
    const char* text;
    bool counts;
  };
  const Case cases[] = {
      {"192.168.1.20/24", true},        // private ranges count
      {"10.0.0.5/8", true},
      {"203.0.113.7/32", true},
      {"fd00::5/64", true},             // unique-local counts
      {"2001:db8::1/64", true},
      {"0.0.0.0/0", false},             // unspecified
      {"::/0", false},
      {"127.0.0.1/8", false},           // loopback
      {"127.255.0.3/8", false},
      {"::1/128", false},
      {"224.0.0.1/4", false},           // multicast
      {"239.255.255.250/32", false},
      {"ff02::1/128", false},
      {"169.254.10.1/16", false},       // link-local
      {"fe80::1/64", false},
      {"febf::1/64", false},            // still inside fe80::/10
      {"fec0::1/64", true},             // just outside it
      {"255.255.255.255/32", false},    // broadcast
      {"::ffff:127.0.0.1/128", false},  // mapped addresses follow their IPv4 form
      {"::ffff:10.1.2.3/128", true},
      {"192.168.1.20", false},          // not address/prefix
      {"192.168.1.20/33", false},
      {"fd00::5/129", false},
      {"192.168.1.20/ffff00ff", false}, // a non-prefix mask as listed
      {"192.168.1.20/-1", false},
      {"192.168.1.256/24", false},
      {"/24", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addressCounts(c.text), c.counts) << c.text;
  }
}

TEST(NetworkFingerprint, SortsEntriesAsTextAndSkipsWhatDoesNotCount) {
  std::vector<NetworkInterface> interfaces = {
      {7, true, false, {"10.0.0.5/8"}},
      {4, true, false, {"192.168.1.20/24", "fe80::1c/64"}},
      {12, true, false, {"fd00::7/64"}},
      {1, true, true, {"127.0.0.1/8", "10.9.9.9/8"}},     // loopback: never looked at
      {3, false, false, {"172.16.0.1/12"}},              // down: contributes nothing
      {9, true, false, {}},
  };
  networkState state = networkFingerprint(interfaces);
  EXPECT_EQ(state.key, "12:fd00::7/64|4:192.168.1.20/24|7:10.0.0.5/8");
  EXPECT_TRUE(state.ready);
}

TEST(NetworkFingerprint, OnlyLoopbackAndLinkLocalIsNotReady) {
  std::vector<NetworkInterface> interfaces = {
      {1, true, true, {"127.0.0.1/8", "::1/128"}},
      {2, true, false, {"169.254.3.4/16", "fe80::5/64"}},
  };
  EXPECT_EQ(networkFingerprint(interfaces), (networkState{"", false}));
  EXPECT_EQ(networkFingerprint({}), (networkState{"", false}));
}

TEST(AddressText, StandardForms) {
  using V6 = std::array<std::uint8_t, 16>;
  struct Case {
    V6 bytes;
    const char* text;
  };
  const Case cases[] = {
      {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, "fd00::5"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8:0:1::1"},
      // a single zero group is not shortened; the first of two equal runs is
      {{0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "1:0:1:1:1:1:1:1"},
      {{0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1}, "1::1:1:0:0:1"},
      // the longest run wins over an earlier shorter one
      {{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "1:0:0:1::1"},
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0x0f, 0, 0, 0, 0}, "fe80::abcd:f:0:0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "::ffff:10.1.2.3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addressText(c.bytes), c.text) << c.text;
  }
  const std::uint8_t v4[] = {192, 168, 1, 20};
  EXPECT_EQ(addressText(v4), "192.168.1.20");
}

TEST(PrefixLength, ContiguousMasksOnly) {
  const std::uint8_t m24[] = {255, 255, 255, 0};
  const std::uint8_t m0[] = {0, 0, 0, 0};
  const std::uint8_t m32[] = {255, 255, 255, 255};
  const std::uint8_t m20[] = {255, 255, 240, 0};
  const std::uint8_t gap[] = {255, 0, 255, 0};
  const std::uint8_t holed[] = {255, 255, 0xf4, 0};
  EXPECT_EQ(prefixLength(m24), 24);
  EXPECT_EQ(prefixLength(m0), 0);
  EXPECT_EQ(prefixLength(m32), 32);
  EXPECT_EQ(prefixLength(m20), 20);
  EXPECT_EQ(prefixLength(gap), -1);
  EXPECT_EQ(prefixLength(holed), -1);
  std::array<std::uint8_t, 16> m64{};
  for (int i = 0; i < 8; ++i) m64[i] = 0xff;
  EXPECT_EQ(prefixLength(m64), 64);
}

}  // namespace
}  // namespace kv::transport
