// The IPC reader: commands from the host application, as JSON lines or with
// binary video framing, for the host and the viewer role. The first byte
// picks the mode and role, the rest is standard input; commands are read
// until the reader fails. Properties: an accepted command is one of the
// three kinds within its limits, and it writes back as one JSON object.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz/check.h"
#include "fuzz/memory_file.h"
#include "transport/ipc_input.h"
#include "transport/protocol/secure.h"
#include "transport/protocol/view_lease.h"

using namespace kv::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool binaryIPC = (data[0] & 1) != 0;
  const bool host = (data[0] & 2) != 0;
  const MemoryFile in(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  BufferedReader reader(in.fd());

  // Each accepted command consumes at least its line feed.
  for (std::size_t commands = 0; commands <= size; ++commands) {
    IpcCommand command;
    if (readIPC(reader, binaryIPC, host, &command)) return 0;
    const Message& m = command.command;
    if (m.Kind == "view-lease") {
      KV_FUZZ_CHECK(m.ID >= 1 && m.ID <= kViewLeaseIdMax && command.payload().empty());
    } else if (m.Kind == "video") {
      KV_FUZZ_CHECK(host && m.ID != 0);
      KV_FUZZ_CHECK(command.payload().size() <= kVideoPayloadMax);
      KV_FUZZ_CHECK(!binaryIPC || command.payload().size() == static_cast<std::size_t>(m.Size));
    } else {
      KV_FUZZ_CHECK(m.Kind == "data" && command.payload().size() <= kDataPayloadMax);
    }
    const std::string line = serializeMessage(m);
    KV_FUZZ_CHECK(!line.empty() && line.back() == '\n');
    kv::json::Value written;
    KV_FUZZ_CHECK(kv::json::parse(std::string_view(line).substr(0, line.size() - 1), &written).ok());
    KV_FUZZ_CHECK(written.kind == kv::json::Kind::Object);
  }
  KV_FUZZ_CHECK(false && "more commands than input bytes");
  return 0;
}
