#pragma once

// Facts about the build: fixed when the program is compiled.

#include <string>

namespace kv::input {

// The operating system the program was built for: "darwin" or "linux".
const char* platformName();

// {"arch":…,"<toolchain>":…,"platform":…,"product":…,"sourceSha256":…}
std::string buildInfoRecord();

}  // namespace kv::input
