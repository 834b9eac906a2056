// The session's transport record as the service answers it, and the rule
// that decides which of its candidates may be dialled. Properties: decoding
// never throws or crashes on any JSON; a refreshed record keeps what the
// answer leaves out; a candidate that may be dialled is a private IPv4
// address with a port from 1024 to 65535.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include "common/json.h"
#include "fuzz/check.h"
#include "transport/session/connect.h"
#include "transport/session/direct.h"

using namespace kv::transport;

namespace {

bool privateIpv4(const std::string& ip) {
  in_addr address{};
  if (ip.find('\0') != std::string::npos || inet_pton(AF_INET, ip.c_str(), &address) != 1) return false;
  const std::uint32_t a = ntohl(address.s_addr);
  return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kv::json::Value document;
  if (!kv::json::parseFirst(text, &document).ok()) return 0;

  Metadata record;
  record.PeerPublicKey = "kept";
  record.Candidates = {Candidate{"10.0.0.1", 4000}};
  const Metadata before = record;
  const bool decoded = !decodeMetadata(document, &record);
  if (decoded && document.kind == kv::json::Kind::Object) {
    bool mentionsKey = false, mentionsCandidates = false;
    for (const auto& member : document.members) {
      mentionsKey |= kv::json::keyEqualFold(member.first, "peerPublicKey");
      mentionsCandidates |= kv::json::keyEqualFold(member.first, "candidates");
    }
    if (!mentionsKey) KV_FUZZ_CHECK(record.PeerPublicKey == before.PeerPublicKey);
    if (!mentionsCandidates) KV_FUZZ_CHECK(record.Candidates.size() == 1);
  }
  for (const Candidate& candidate : record.Candidates) {
    if (localCandidate(candidate.IP, candidate.Port)) {
      KV_FUZZ_CHECK(privateIpv4(candidate.IP));
      KV_FUZZ_CHECK(candidate.Port >= 1024 && candidate.Port <= 65535);
    }
  }
  return 0;
}
