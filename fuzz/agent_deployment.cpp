// Loading the stored deployment record and validating it. Properties: a
// decoded record written back decodes to the same record, and the validator
// judges both alike; validation normalises once, so a record it accepted is
// accepted again unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/deployment.h"
#include "fuzz/check.h"

using kv::agent::Deployment;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Deployment record;
  if (!kv::agent::decodeDeployment(text, &record).ok()) return 0;

  const std::string encoded = kv::agent::encodeDeployment(record);
  Deployment back;
  KV_FUZZ_CHECK(kv::agent::decodeDeployment(encoded, &back).ok());
  KV_FUZZ_CHECK(kv::agent::encodeDeployment(back) == encoded);

  const kv::Status verdict = kv::agent::validate(record);
  const kv::Status again = kv::agent::validate(back);
  KV_FUZZ_CHECK(verdict.ok() == again.ok() && verdict.message() == again.message());
  if (verdict.ok()) {
    const std::string normalised = kv::agent::encodeDeployment(record);
    KV_FUZZ_CHECK(kv::agent::validate(record).ok());
    KV_FUZZ_CHECK(kv::agent::encodeDeployment(record) == normalised);
  }
  return 0;
}
