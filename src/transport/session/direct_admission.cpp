#include "transport/session/direct_admission.h"

#include <algorithm>

namespace kv::transport {

namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::size_t kRecordHeaderSize = 5;
constexpr std::size_t kRecordBodyMax = 1 << 14;
constexpr std::size_t kHandshakeHeaderSize = 4;

}  // namespace

HelloProgress helloProgress(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > 0 && bytes[0] != kHandshakeRecord) return HelloProgress::NotTls;
  if (bytes.size() > 1 && bytes[1] != 3) return HelloProgress::NotTls;
  if (bytes.size() > 2 && (bytes[2] < 1 || bytes[2] > 4)) return HelloProgress::NotTls;
  if (bytes.size() < kRecordHeaderSize) return HelloProgress::Incomplete;
  const std::size_t length = static_cast<std::size_t>(bytes[3]) << 8 | bytes[4];
  if (length < kHandshakeHeaderSize || length > kRecordBodyMax) return HelloProgress::NotTls;
  if (bytes.size() > kRecordHeaderSize && bytes[kRecordHeaderSize] != kClientHello) return HelloProgress::NotTls;
  return bytes.size() >= kRecordHeaderSize + length ? HelloProgress::Complete : HelloProgress::Incomplete;
}

std::size_t helloRecordSize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kRecordHeaderSize) return 0;
  const std::size_t length = static_cast<std::size_t>(bytes[3]) << 8 | bytes[4];
  return kRecordHeaderSize + std::min(length, kRecordBodyMax);
}

HandshakeSlots::Admission HandshakeSlots::admit(Clock::time_point now, std::string_view source) {
  Admission admission;
  if (refuses(source)) return admission;
  const bool atItsShare = placesOf(source) >= perSource_;
  if (atItsShare || slots_.size() >= capacity_) {
    // At its share, the address gives up its own oldest connection without
    // a hello; otherwise the address that holds the most places does.
    auto victim = slots_.end();
    std::size_t victimPlaces = 0;
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->hello || (atItsShare && it->source != source)) continue;
      const std::size_t places = atItsShare ? 0 : placesOf(it->source);
      if (victim == slots_.end() || places > victimPlaces ||
          (places == victimPlaces && it->accepted < victim->accepted)) {
        victim = it;
        victimPlaces = places;
      }
    }
    if (victim == slots_.end()) return admission;
    admission.evicted = victim->id;
    slots_.erase(victim);
  }
  admission.admitted = next_++;
  slots_.push_back(Slot{*admission.admitted, now, std::string(source)});
  return admission;
}

std::size_t HandshakeSlots::placesOf(std::string_view source) const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [source](const Slot& slot) { return slot.source == source; }));
}

void HandshakeSlots::refuse(std::string source) { refused_.insert(std::move(source)); }

bool HandshakeSlots::refuses(std::string_view source) const { return refused_.contains(source); }

void HandshakeSlots::helloComplete(Id id) {
  for (Slot& slot : slots_) {
    if (slot.id == id) slot.hello = true;
  }
}

void HandshakeSlots::release(Id id) {
  std::erase_if(slots_, [id](const Slot& slot) { return slot.id == id; });
}

bool HandshakeSlots::holds(Id id) const {
  return std::any_of(slots_.begin(), slots_.end(), [id](const Slot& slot) { return slot.id == id; });
}

}  // namespace kv::transport
