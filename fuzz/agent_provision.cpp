// The words after "--provision". Properties: a run that neither fails nor
// provides leaves the record empty; a provided record that passed is one the
// validator accepts unchanged and that survives the stored form.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/deployment.h"
#include "fuzz/check.h"

using kv::agent::Deployment;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::string> args;
  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < count; ++i) args.push_back(provider.ConsumeRandomLengthString(200));

  Deployment record;
  bool provided = true;
  const kv::Status status = kv::agent::parseProvision(args, &record, &provided);
  if (!status.ok()) return 0;
  if (!provided) {
    KV_FUZZ_CHECK(record.Token.empty() && record.Version == 0);
    return 0;
  }

  const std::string encoded = kv::agent::encodeDeployment(record);
  KV_FUZZ_CHECK(kv::agent::validate(record).ok());
  KV_FUZZ_CHECK(kv::agent::encodeDeployment(record) == encoded);
  Deployment stored;
  KV_FUZZ_CHECK(kv::agent::decodeDeployment(encoded, &stored).ok());
  KV_FUZZ_CHECK(kv::agent::validate(stored).ok());
  KV_FUZZ_CHECK(kv::agent::encodeDeployment(stored) == encoded);
  return 0;
}
