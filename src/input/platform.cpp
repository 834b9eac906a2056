#include "input/platform.h"

#include "common/build_info.h"
#include "common/json.h"

namespace kv::input {
namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
#error "unsupported processor architecture"
#endif

#if defined(__clang__)
constexpr const char* kToolchain = "clang";
constexpr const char* kToolchainVersion = __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kToolchain = "gcc";
#define KV_STRINGIFY_(x) #x
#define KV_STRINGIFY(x) KV_STRINGIFY_(x)
constexpr const char* kToolchainVersion =
    KV_STRINGIFY(__GNUC__) "." KV_STRINGIFY(__GNUC_MINOR__) "." KV_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
#error "unsupported compiler"
#endif

#if defined(__APPLE__)
constexpr const char* kPlatform = "darwin";
#elif defined(__linux__)
constexpr const char* kPlatform = "linux";
#else
#error "unsupported operating system"
#endif

}  // namespace

const char* platformName() { return kPlatform; }

std::string buildInfoRecord() {
  std::string out;
  kv::json::ObjectWriter(out)
      .text("arch", kArch)
      .text(kToolchain, kToolchainVersion)
      .text("platform", kPlatform)
      .text("product", "kestrovane-input")
      .text("sourceSha256", kv::buildSourceDigest)
      .close();
  return out;
}

}  // namespace kv::input
