// One input event line. Property: a decoded button is one of -1, 0, 1, 2.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "input/event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  kv::input::Event e;
  if (kv::input::decodeEvent(line, &e)) {
    KV_FUZZ_CHECK(e.Button >= -1 && e.Button <= 2);
  }
  const kv::input::MouseButton b = kv::input::buttonFromToken(line);
  KV_FUZZ_CHECK(b >= -1 && b <= 2);
  return 0;
}
