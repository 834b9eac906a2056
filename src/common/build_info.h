#pragma once

// Facts about the build, fixed when the programs are compiled and shared by
// every program's build information.

namespace kv {

// SHA-256 of the programs' sources as 64 lower-case hex digits, fixed at
// build time and identical in every program of one build.
extern const char* const buildSourceDigest;

// The processor architecture the program was built for ("amd64", "arm64").
extern const char* const buildArch;

// The operating system the program was built for ("darwin", "linux").
extern const char* const buildPlatform;

// The compiler that built the program ("gcc", "clang") and its version
// ("12.2.0").
extern const char* const buildToolchain;
extern const char* const buildToolchainVersion;

}  // namespace kv
