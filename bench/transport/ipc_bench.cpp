// Throughput of the IPC path through the real reader and writer over pipes
// grown as the transport grows its own:
// 131,072-byte video commands in, 786,431-byte video messages out, in the
// binary framing and in the base64 JSON-lines form.

#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/base64.h"
#include "transport/host_output.h"
#include "transport/ipc_input.h"

using namespace kv::transport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCommands = 2000;
constexpr int kMessages = 400;

std::string videoCommand(bool binary, const std::string& payload) {
  if (binary) return "{\"kind\":\"video\",\"id\":1,\"size\":" + std::to_string(payload.size()) + "}\n" + payload;
  return "{\"kind\":\"video\",\"id\":1,\"data\":\"" + kv::base64::encode(payload) + "\"}\n";
}

double readCommands(bool binary) {
  std::string payload(kVideoPayloadMax, '\x5a');
  std::string command = videoCommand(binary, payload);
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  widenIpcPipe(fds[0]);  // as the transport grows the pipes it is given
  std::thread writer([&] {
    for (int i = 0; i < kCommands; ++i) {
      std::size_t done = 0;
      while (done < command.size()) {
        ssize_t n = ::write(fds[1], command.data() + done, command.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(fds[1]);
  });
  BufferedReader reader(fds[0]);
  IpcCommand cmd;
  int read = 0;
  auto start = Clock::now();
  while (!readIPC(reader, binary, true, &cmd)) {
    if (cmd.payload().size() != payload.size()) break;
    ++read;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  ::close(fds[0]);
  if (read != kCommands) std::fprintf(stderr, "read only %d commands\n", read);
  return read * static_cast<double>(payload.size()) / seconds / 1e6;
}

double writeMessages(bool binary) {
  std::string payload(786431, '\x5a');
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  std::thread drain([&] {
    static char buffer[1 << 20];
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
  });
  widenIpcPipe(fds[0]);  // as the transport grows the pipes it is given
  double seconds = 0;
  {
    HostOutput output(fds[1], {.binaryIPC = binary});
    auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) output.video(payload);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
  return kMessages * static_cast<double>(payload.size()) / seconds / 1e6;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  for (bool binary : {true, false}) {
    const char* mode = binary ? "binary" : "base64";
    std::printf("%-6s read  %d x 131072-byte video commands: %8.1f MB/s of payload\n", mode, kCommands,
                readCommands(binary));
    std::printf("%-6s write %d x 786431-byte video messages: %8.1f MB/s of payload\n", mode, kMessages,
                writeMessages(binary));
  }
  return 0;
}
