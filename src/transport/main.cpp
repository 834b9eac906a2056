// kestrovane-transport: carries one remote session for the host application.

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/build_info.h"
#include "common/json.h"
#include "transport/session/supervisor.h"

namespace {

void printBuildInfo() {
  std::string line;
  kv::json::ObjectWriter(line)
      .text("product", "kestrovane-transport")
      .text("protocol", "native-v2")
      .text("sourceSha256", kv::buildSourceDigest)
      .close();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A host application that stops reading must not kill the transport.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc > 1 && std::string_view(argv[1]) == "--build-info") {
    printBuildInfo();
    return 0;
  }
  if (kv::transport::run(STDIN_FILENO)) {
    static constexpr std::string_view kStopped = "Kestrovane native transport stopped\n";
    std::fwrite(kStopped.data(), 1, kStopped.size(), stderr);
    return 1;
  }
  return 0;
}
