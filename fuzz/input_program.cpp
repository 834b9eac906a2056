// The input program's line loop in direct mode, against the recording native
// double. The input is the program's standard input. Properties: the program
// ends with status 0 or 1, and every line it writes is one JSON object.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fuzz/check.h"
#include "fuzz/memory_file.h"
#include "input/native/native_double.h"
#include "input/program.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::input::native_double::reset();
  const MemoryFile in(std::string_view(reinterpret_cast<const char*>(data), size));
  const MemoryFile out;
  const MemoryFile err;
  const std::vector<std::string> args = {"0", "0", "1920", "1080"};
  const int status = kv::input::runInput(args, kv::input::ProgramIo{in.fd(), out.fd(), err.fd()});
  KV_FUZZ_CHECK(status == 0 || status == 1);

  const std::string written = out.contents();
  std::size_t start = 0;
  while (start < written.size()) {
    const std::size_t end = written.find('\n', start);
    KV_FUZZ_CHECK(end != std::string::npos);
    kv::json::Value line;
    KV_FUZZ_CHECK(kv::json::parse(std::string_view(written).substr(start, end - start), &line).ok());
    KV_FUZZ_CHECK(line.kind == kv::json::Kind::Object);
    start = end + 1;
  }
  return 0;
}
