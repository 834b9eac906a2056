// The transport's configuration line: decoding, validation and start-up
// from standard input. Properties: a decoded configuration written back
// decodes to the same fields and is judged alike by the validator; start-up
// accepts only what decoding and validation accept, with a 32-byte seed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz/check.h"
#include "fuzz/memory_file.h"
#include "transport/config.h"
#include "transport/ipc_input.h"
#include "transport/protocol/identity.h"

using namespace kv::transport;

namespace {

std::string write(const Config& c) {
  std::string out;
  kv::json::ObjectWriter(out)
      .text("server", c.Server)
      .text("token", c.Token)
      .text("session", c.Session)
      .text("seed", c.Seed)
      .boolean("host", c.Host)
      .boolean("forceRelay", c.ForceRelay)
      .boolean("preferRelay", c.PreferRelay)
      .boolean("diagnostics", c.Diagnostics)
      .boolean("recovery", c.Recovery)
      .boolean("binaryIPC", c.BinaryIPC)
      .close();
  return out;
}

bool sameFields(const Config& a, const Config& b) {
  return a.Server == b.Server && a.Token == b.Token && a.Session == b.Session && a.Seed == b.Seed && a.Host == b.Host &&
         a.ForceRelay == b.ForceRelay && a.PreferRelay == b.PreferRelay && a.Diagnostics == b.Diagnostics &&
         a.Recovery == b.Recovery && a.BinaryIPC == b.BinaryIPC;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Config decoded;
  const bool decodes = !decodeConfig(text, &decoded);
  const bool validates = decodes && !validateConfig(decoded);
  if (decodes) {
    Config back;
    KV_FUZZ_CHECK(!decodeConfig(write(decoded), &back));
    KV_FUZZ_CHECK(sameFields(decoded, back));
    KV_FUZZ_CHECK(validateConfig(back).message() == validateConfig(decoded).message());
  }

  // The same text as the first line of standard input.
  if (text.find('\n') == std::string_view::npos && size < kConfigLineMax) {
    const MemoryFile in(std::string(text) + "\n");
    BufferedReader reader(in.fd());
    Config started;
    std::string seed;
    const bool starts = !startup(reader, &started, &seed);
    KV_FUZZ_CHECK(!starts || (validates && seed.size() == kEd25519SeedSize));
  }
  return 0;
}
