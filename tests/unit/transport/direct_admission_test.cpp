// Who gets the direct listener's handshake slots: the first bytes of a
// connection judged as a client hello, and the slot table's eviction order.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/session/direct_admission.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

// A handshake record of `length` body bytes, of which `present` are given,
// whose first message type is `type`.
std::vector<std::uint8_t> record(std::size_t length, std::size_t present, std::uint8_t type = 1,
                                 std::uint8_t version = 1) {
  std::vector<std::uint8_t> bytes = {22, 3, version, static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length & 0xFF)};
  if (present > 0) bytes.push_back(type);
  bytes.resize(5 + present, 0xAB);
  return bytes;
}

TEST(HelloProgress, JudgesTheFirstBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    HelloProgress expected;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, HelloProgress::Incomplete},
      {"handshake type only", {22}, HelloProgress::Incomplete},
      {"header without body", record(300, 0), HelloProgress::Incomplete},
      {"part of the hello", record(300, 120), HelloProgress::Incomplete},
      {"whole hello", record(300, 300), HelloProgress::Complete},
      {"whole hello and more", record(300, 400), HelloProgress::Complete},
      {"record version 3.3", record(300, 300, 1, 3), HelloProgress::Complete},
      {"largest record", record(1 << 14, 1 << 14), HelloProgress::Complete},
      {"text", {'G', 'E', 'T', ' ', '/'}, HelloProgress::NotTls},
      {"application data record", {23, 3, 3, 0, 10}, HelloProgress::NotTls},
      {"wrong major version", {22, 2}, HelloProgress::NotTls},
      {"version 3.0", {22, 3, 0}, HelloProgress::NotTls},
      {"version 3.5", {22, 3, 5}, HelloProgress::NotTls},
      {"empty record", record(0, 0), HelloProgress::NotTls},
      {"oversized record", record((1 << 14) + 1, 0), HelloProgress::NotTls},
      {"server hello", record(300, 300, 2), HelloProgress::NotTls},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helloProgress(c.bytes), c.expected) << c.name;
  }
  EXPECT_EQ(helloRecordSize(record(300, 0)), 305u);
  EXPECT_EQ(helloRecordSize({}), 0u);
}

TEST(HandshakeSlots, TheOldestWithoutHelloGivesWay) {
  HandshakeSlots slots(4);
  const Clock::time_point t0 = Clock::now();
  std::vector<HandshakeSlots::Id> ids;
  for (int i = 0; i < 4; ++i) {
    HandshakeSlots::Admission a = slots.admit(t0 + i * 1ms, "10.0.0." + std::to_string(10 + i));
    ASSERT_TRUE(a.admitted);
    EXPECT_FALSE(a.evicted);
    ids.push_back(*a.admitted);
  }
  // The oldest has its hello: the next oldest gives way.
  slots.helloComplete(ids[0]);
  HandshakeSlots::Admission fifth = slots.admit(t0 + 10ms, "10.0.0.20");
  ASSERT_TRUE(fifth.admitted);
  EXPECT_EQ(fifth.evicted, ids[1]);
  EXPECT_FALSE(slots.holds(ids[1]));
  EXPECT_EQ(slots.busy(), 4u);
  // A newer silent connection is evicted after the older ones.
  EXPECT_EQ(slots.admit(t0 + 11ms, "10.0.0.21").evicted, ids[2]);
  EXPECT_EQ(slots.admit(t0 + 12ms, "10.0.0.22").evicted, ids[3]);
  EXPECT_EQ(slots.admit(t0 + 13ms, "10.0.0.23").evicted, *fifth.admitted);
  EXPECT_TRUE(slots.holds(ids[0]));
  // An evicted connection that ends later frees nothing.
  slots.release(ids[1]);
  EXPECT_EQ(slots.busy(), 4u);
}

TEST(HandshakeSlots, RefusesWhenEverySlotIsPastItsHello) {
  HandshakeSlots slots(2);
  const Clock::time_point t0 = Clock::now();
  HandshakeSlots::Id a = *slots.admit(t0, "10.0.0.10").admitted;
  HandshakeSlots::Id b = *slots.admit(t0, "10.0.0.11").admitted;
  slots.helloComplete(a);
  slots.helloComplete(b);
  HandshakeSlots::Admission refused = slots.admit(t0 + 1ms, "10.0.0.12");
  EXPECT_FALSE(refused.admitted);
  EXPECT_FALSE(refused.evicted);
  // A slot freed by a finished handshake is taken without evicting anyone.
  slots.release(a);
  HandshakeSlots::Admission next = slots.admit(t0 + 2ms, "10.0.0.12");
  EXPECT_TRUE(next.admitted);
  EXPECT_FALSE(next.evicted);
  EXPECT_TRUE(slots.holds(b));
}

// A flood from one machine evicts only its own connections: the peer's
// connection from another address keeps its place in the moment between
// its connect and its hello, however many connections the flood opens.
TEST(HandshakeSlots, AFloodFromOneAddressEvictsOnlyItsOwnConnections) {
  HandshakeSlots slots(8, 8);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(slots.admit(t0 + i * 1ms, "10.0.0.66").admitted);
  HandshakeSlots::Admission peer = slots.admit(t0 + 10ms, "10.0.0.2");
  ASSERT_TRUE(peer.admitted);
  EXPECT_FALSE(peer.evicted);
  for (int i = 0; i < 100; ++i) {
    HandshakeSlots::Admission next = slots.admit(t0 + 11ms + i * 1ms, "10.0.0.66");
    ASSERT_TRUE(next.admitted);
    ASSERT_TRUE(next.evicted);
    EXPECT_NE(*next.evicted, *peer.admitted) << i;
  }
  EXPECT_TRUE(slots.holds(*peer.admitted));
  EXPECT_EQ(slots.busy(), 8u);
  // Among several addresses, the one that holds the most places gives way
  // first, its oldest connection first.
  HandshakeSlots mixed(4, 4);
  HandshakeSlots::Id single = *mixed.admit(t0, "10.0.0.3").admitted;
  HandshakeSlots::Id older = *mixed.admit(t0 + 1ms, "10.0.0.66").admitted;
  mixed.admit(t0 + 2ms, "10.0.0.66");
  mixed.admit(t0 + 3ms, "10.0.0.4");
  EXPECT_EQ(mixed.admit(t0 + 4ms, "10.0.0.5").evicted, older);
  EXPECT_TRUE(mixed.holds(single));
}

// One address holds at most its share of the places, even with connections
// that stall after a whole hello: the rest stay free for everyone else.
TEST(HandshakeSlots, OneAddressHoldsAtMostItsShare) {
  HandshakeSlots slots(8, 4);
  const Clock::time_point t0 = Clock::now();
  std::vector<HandshakeSlots::Id> own;
  for (int i = 0; i < 4; ++i) own.push_back(*slots.admit(t0 + i * 1ms, "10.0.0.66").admitted);
  // Past its share, a newcomer from that address takes its own oldest
  // place without a hello, though there is room.
  HandshakeSlots::Admission fifth = slots.admit(t0 + 5ms, "10.0.0.66");
  ASSERT_TRUE(fifth.admitted);
  EXPECT_EQ(fifth.evicted, own[0]);
  EXPECT_EQ(slots.busy(), 4u);
  // With every one of its places past the hello, it is refused...
  for (HandshakeSlots::Id id : {own[1], own[2], own[3], *fifth.admitted}) slots.helloComplete(id);
  HandshakeSlots::Admission refused = slots.admit(t0 + 6ms, "10.0.0.66");
  EXPECT_FALSE(refused.admitted);
  EXPECT_FALSE(refused.evicted);
  // ...while other addresses still find room.
  for (int i = 0; i < 4; ++i) {
    HandshakeSlots::Admission other = slots.admit(t0 + 7ms, "10.0.0." + std::to_string(2 + i));
    EXPECT_TRUE(other.admitted) << i;
    EXPECT_FALSE(other.evicted) << i;
  }
}

// A refused address gets no place, not even a free one, and evicts nobody;
// the places it holds already stay until they end.
TEST(HandshakeSlots, ARefusedAddressGetsNoPlace) {
  HandshakeSlots slots(4, 4);
  const Clock::time_point t0 = Clock::now();
  HandshakeSlots::Id held = *slots.admit(t0, "10.0.0.66").admitted;
  slots.refuse("10.0.0.66");
  EXPECT_TRUE(slots.refuses("10.0.0.66"));
  EXPECT_FALSE(slots.refuses("10.0.0.2"));
  HandshakeSlots::Admission again = slots.admit(t0 + 1ms, "10.0.0.66");
  EXPECT_FALSE(again.admitted);
  EXPECT_FALSE(again.evicted);
  EXPECT_TRUE(slots.holds(held));
  EXPECT_TRUE(slots.admit(t0 + 2ms, "10.0.0.2").admitted);
}

}  // namespace
}  // namespace kv::transport
