// A view-lease answer from the service or the relay. Properties: an accepted
// answer is at most 128 bytes, grants an id in range for the one scope and
// lifetime, and the same grant written afresh is accepted with the same id;
// every refusal is the one "invalid view lease response".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz/check.h"
#include "transport/protocol/view_lease.h"

using namespace kv::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::uint64_t id = 0;
  const Error err = parseViewLeaseResponse(text, &id);
  if (err) {
    KV_FUZZ_CHECK(err.is(errInvalidViewLeaseAnswer));
    return 0;
  }
  KV_FUZZ_CHECK(size <= kViewLeaseAnswerMax);
  KV_FUZZ_CHECK(id >= 1 && id <= kViewLeaseIdMax);
  std::string again;
  kv::json::ObjectWriter(again)
      .text("scope", kViewLeaseScope)
      .unsignedInteger("id", id)
      .integer("ttlMs", kViewLeaseMilliseconds)
      .close();
  std::uint64_t sameId = 0;
  KV_FUZZ_CHECK(!parseViewLeaseResponse(again, &sameId) && sameId == id);
  // The request for that id is well formed too.
  std::string request;
  KV_FUZZ_CHECK(!viewLeaseRequest(id, &request));
  return 0;
}
