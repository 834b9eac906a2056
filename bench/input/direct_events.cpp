// Cost of one direct-mode event (read, decode, validate, post, reply) over
// the recording native double, for 100,000 event lines.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/native/native_double.h"
#include "input/program.h"

namespace {

// Times a whole run of the input program on prepared event lines. The lines go into a temporary
// file that takes the place of its input, while both outputs go to /dev/null. Success depends on
// the number of native calls recorded and the returned status; the time is only printed.
constexpr int kLines = 100000;

// Ten lines, so 100,000 events make 10,000 full passes and the run ends with the button and both
// keys released.
const char* const kPattern[] = {
    R"({"type":"move","x":0.25,"y":0.75})",
    R"({"type":"down","x":0.5,"y":0.5,"button":"left"})",
    R"({"type":"move","x":0.51,"y":0.52})",
    R"({"type":"up","x":0.52,"y":0.52,"button":0})",
    R"({"type":"keyDown","code":"ShiftLeft"})",
    R"({"type":"keyDown","code":"KeyA"})",
    R"({"type":"keyUp","code":"KeyA"})",
    R"({"type":"keyUp","code":"ShiftLeft"})",
    R"({"type":"scroll","delta":-120})",
    R"({"TYPE":"move","X":0.125,"Y":0.5,"reason":"pointer follows the viewer"})",
};

}  // namespace

int main() {
  std::string input;
  for (int i = 0; i < kLines; ++i) {
    input += kPattern[i % (sizeof kPattern / sizeof kPattern[0])];
    input += '\n';
  }
  // A writable array, because mkstemp puts the chosen name over the X's.
  char path[] = "/tmp/kv-input-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  unlink(path);  // nothing is left behind, even on a crash
  if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return 1;
  // Writing left the offset at the end, where a read would find no events.
  lseek(fd, 0, SEEK_SET);
  const int devnull = open("/dev/null", O_WRONLY);

  // Reserved before the clock starts, so growth of the record is not timed.
  kv::input::native_double::calls().reserve(kLines + 8);
  const auto start = std::chrono::steady_clock::now();
  const int status = kv::input::runInput({"0", "0", "1920", "1080"}, {fd, devnull, devnull});
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const std::size_t posted = kv::input::native_double::calls().size();
  const double us = std::chrono::duration<double, std::micro>(elapsed).count();
  std::printf("lines: %d, native calls: %zu, exit status: %d\n", kLines, posted, status);
  std::printf("total: %.1f ms, per event: %.2f us (limit 50 us)\n", us / 1000, us / kLines);
  close(fd);
  close(devnull);
  // Expects one native call per line in total; a single dropped line or extra call fails the run.
  return posted == static_cast<std::size_t>(kLines) && status == 0 ? 0 : 1;
}
