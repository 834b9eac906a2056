#pragma once

namespace kv {

// SHA-256 of the programs' sources as 64 lower-case hex digits, fixed at
// build time and identical in every program of one build.
extern const char* const buildSourceDigest;

}  // namespace kv
