/*
 * Turns the constants compiled into the build into the platform name and one JSON object, in which
 * the toolchain's own name serves as a key.
 */
#include "input/platform.h"

#include "common/build_info.h"
#include "common/json.h"

namespace kv::input {

const char* platformName() { return kv::buildPlatform; }

std::string buildInfoRecord() {
  std::string out;
  kv::json::ObjectWriter(out)
      .text("arch", kv::buildArch)
      .text(kv::buildToolchain, kv::buildToolchainVersion)
      .text("platform", kv::buildPlatform)
      .text("product", "kestrovane-input")
      .text("sourceSha256", kv::buildSourceDigest)
      .close();
  return out;
}

}  // namespace kv::input
