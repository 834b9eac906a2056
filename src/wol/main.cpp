/*
 * Runs the wake-on-LAN program on the command-line arguments and writes out the text it collected
 * once it has ended.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "wol/wol.h"

namespace {

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    // Output that cannot be written is dropped; the exit status stays the same.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  const int status = kv::wol::run(args, out, err);
  writeAll(STDOUT_FILENO, out);
  writeAll(STDERR_FILENO, err);
  return status;
}
