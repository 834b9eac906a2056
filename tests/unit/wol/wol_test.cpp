/*
 * Checks the command's argument parsers, the wake packet's layout and the error lines of run. The
 * parser tests are tables in which accepted and refused spellings sit side by side, with a
 * sentinel value marking a refusal. Hardware and broadcast addresses can be refused, whereas a bad
 * count falls back to a default. run is called only with arguments it rejects, so each call must
 * end with status 1 and one line of error text.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string_view>

#include "wol/wol.h"

namespace kv::wol {
namespace {

TEST(WolArguments, HardwareAddressNotations) {
  struct Case {
    const char* text;
    std::size_t bytes;
  };  // 0 = refused
  const Case cases[] = {
      {"01:02:03:04:05:06", 6},   {"0A-0b-0C-0d-0E-0f", 6},
      {"0102.0304.0506", 6},      {"01:02:03:04:05:06:07:08", 8},
      {"0102.0304.0506.0708", 8}, {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", 20},
      {"01:02:03:04:05", 0},      {"01:02-03:04:05:06", 0},  // mixed separators
      {"1:2:3:4:5:6", 0},                                    // one-digit groups
      {"01:02:03:04:05:0g", 0},   {"01:02:03:04:05:06:", 0},
      {"0102.0304.050", 0},       {"0102:0304:0506", 0},
      {"01020304050607", 0},      {"", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parseHardwareAddress(c.text);
    // A refused address counts as 0 bytes, so one number covers both the verdict and the length.
    // The accepted lengths are 6, 8 and 20.
    EXPECT_EQ(parsed ? parsed->size() : 0u, c.bytes) << c.text;
  }
  auto mac = parseHardwareAddress("0A-0B-0C-0D-0E-FF");
  ASSERT_TRUE(mac);
  Mac m;
  // The parsed length varies while Mac holds 6 bytes, so this copy relies on the input having
  // exactly six groups.
  std::copy(mac->begin(), mac->end(), m.begin());
  EXPECT_EQ(formatMac(m), "0a:0b:0c:0d:0e:ff");
}

TEST(WolArguments, BroadcastForms) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    const char* want;
  };  // nullptr = refused
  const Case cases[] = {
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.1.255", "192.168.1.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:10.1.2.255", "10.1.2.255"},
      {"::FFFF:0a01:02ff", "10.1.2.255"},
      {"0:0:0:0:0:ffff:127.0.0.1", "127.0.0.1"},
      {"192.168.01.255", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4 ", nullptr},
      {"::1", nullptr},
      {"::1.2.3.4", nullptr},
      {"2001:db8::1", nullptr},
      {"::ffff:1.2.3.4%eth0", nullptr},
      {"::ffff:01.2.3.4", nullptr},
      {"::ffff:1.2.3.4\0junk"sv, nullptr},
      {"1.2.3.4\0"sv, nullptr},
      {"localhost", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parseBroadcast(c.text);
    if (!c.want) {
      EXPECT_FALSE(a) << c.text;
    } else {
      // Must be an assertion, because the next line dereferences the result.
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(formatIPv4(*a), c.want) << c.text;
    }
  }
}

TEST(WolArguments, Count) {
  struct Case {
    const char* text;
    int want;
  };
  // Values from 1 to 10 are kept, with an optional plus sign. Anything else gives 3, including a
  // missing argument (nullptr), a leading space and a number too large for 64 bits.
  const Case cases[] = {
      {nullptr, 3}, {"1", 1}, {"10", 10}, {"+7", 7},  {"0", 3},  {"11", 3},
      {"-1", 3},    {"x", 3}, {"", 3},    {"2.0", 3}, {" 2", 3}, {"99999999999999999999", 3},
      {"--2", 3},   {"+", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCount(c.text), c.want) << (c.text ? c.text : "(none)");
}

TEST(WolPacket, SyncStreamThenSixteenCopies) {
  const Mac mac{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  auto p = magicPacket(mac);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  // Copy k starts at byte 6 + 6 * k, so the last one, k = 15, fills bytes 96 to 101 and the
  // checked layout spans 102 bytes.
  for (int k = 0; k < 16; ++k) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p[6 + 6 * k + i], mac[i]);
  }
}

TEST(WolRun, ErrorLines) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // An 8-byte address parses as a hardware address, yet run refuses it. When both arguments are
  // bad, the mac address is the one reported.
  const Case cases[] = {
      {{}, "kestrovane-wol: usage: kestrovane-wol <mac> <broadcast> [count]\n"},
      {{"01:02:03:04:05:06"}, "kestrovane-wol: usage: kestrovane-wol <mac> <broadcast> [count]\n"},
      {{"01:02:03:04:05:06:07:08", "127.0.0.1"}, "kestrovane-wol: invalid mac address\n"},
      {{"01:02:03:04:05:06", "::1"}, "kestrovane-wol: invalid broadcast address\n"},
      {{"zz", "nonsense"}, "kestrovane-wol: invalid mac address\n"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(run(c.args, out, err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace kv::wol
