// Wake-on-LAN arguments. Properties: an accepted hardware address or
// broadcast address formats to text that parses back to the same value; the
// count is always 1 to 10; the program refuses exactly the arguments the
// parsers refuse (it is run only then, so nothing is ever sent).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "wol/wol.h"

using namespace kv::wol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::string> args;
  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < count; ++i) args.push_back(provider.ConsumeRandomLengthString(64));

  bool macOk = false;
  bool broadcastOk = false;
  if (!args.empty()) {
    const auto hw = parseHardwareAddress(args[0]);
    KV_FUZZ_CHECK(!hw || hw->size() == 6 || hw->size() == 8 || hw->size() == 20);
    if (hw && hw->size() == 6) {
      macOk = true;
      Mac mac;
      std::copy(hw->begin(), hw->end(), mac.begin());
      const auto again = parseHardwareAddress(formatMac(mac));
      KV_FUZZ_CHECK(again && *again == *hw);
    }
  }
  if (args.size() > 1) {
    const auto address = parseBroadcast(args[1]);
    if (address) {
      broadcastOk = true;
      const auto again = parseBroadcast(formatIPv4(*address));
      KV_FUZZ_CHECK(again && *again == *address);
    }
  }
  if (args.size() > 2) {
    const int n = parseCount(args[2].c_str());
    KV_FUZZ_CHECK(n >= 1 && n <= 10);
  }

  if (!(macOk && broadcastOk)) {
    std::string out;
    std::string err;
    KV_FUZZ_CHECK(run(args, out, err) == 1 && out.empty() && !err.empty());
  }
  return 0;
}
