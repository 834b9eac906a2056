/*
 * Picks the build facts by testing the compiler's predefined macros, so an unsupported target
 * stops the compile instead of yielding an empty name.
 */
#include "common/build_info.h"

namespace kv {

#if defined(__x86_64__)
const char* const buildArch = "amd64";
#elif defined(__aarch64__)
const char* const buildArch = "arm64";
#else
#error "unsupported processor architecture"
#endif

#if defined(__APPLE__)
const char* const buildPlatform = "darwin";
#elif defined(__linux__)
const char* const buildPlatform = "linux";
#else
#error "unsupported operating system"
#endif

#define KV_STRINGIFY_(x) #x
// The extra level expands the argument before # quotes it: KV_STRINGIFY(__GNUC__) gives "12" for
// version 12, where KV_STRINGIFY_ alone would give "__GNUC__".
#define KV_STRINGIFY(x) KV_STRINGIFY_(x)
#if defined(__clang__)
// Clang is tested first because it defines __GNUC__ as well.
const char* const buildToolchain = "clang";
const char* const buildToolchainVersion =
    KV_STRINGIFY(__clang_major__) "." KV_STRINGIFY(__clang_minor__) "." KV_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
const char* const buildToolchain = "gcc";
const char* const buildToolchainVersion =
    KV_STRINGIFY(__GNUC__) "." KV_STRINGIFY(__GNUC_MINOR__) "." KV_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
#error "unsupported compiler"
#endif

}  // namespace kv
