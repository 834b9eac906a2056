// The login agent definition's ownership check on an arbitrary file. The
// input holds the agent path, then the file's bytes. Property: the file this
// program writes for a path is judged its own whenever the path is text a
// definition can carry (well-formed UTF-8 of XML characters).

#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/agent_definition.h"
#include "common/utf8.h"
#include "fuzz/check.h"

namespace {

// One file in a private temporary folder, removed when the process exits.
const std::string& scratchFile() {
  static const std::string path = [] {
    char folder[] = "/tmp/kv-fuzz-plist-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    static std::string created(folder);
    std::atexit([] {
      ::unlink((created + "/agent.plist").c_str());
      ::rmdir(created.c_str());
    });
    return created + "/agent.plist";
  }();
  return path;
}

void writeScratch(std::string_view bytes) {
  const int fd = ::open(scratchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

bool carriable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = kv::utf8::sequenceLength(text, i);
    if (length == 0) return false;
    const char32_t cp = kv::utf8::decode(text, i, length);
    if ((cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) || cp == 0xFFFE || cp == 0xFFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string agentPath = provider.ConsumeRandomLengthString(256);
  const std::string file = provider.ConsumeRemainingBytesAsString();

  writeScratch(file);
  (void)kv::agent::ownsAgent(scratchFile(), agentPath);

  if (carriable(agentPath)) {
    writeScratch(kv::agent::definitionText(agentPath));
    KV_FUZZ_CHECK(kv::agent::ownsAgent(scratchFile(), agentPath));
  }
  return 0;
}
