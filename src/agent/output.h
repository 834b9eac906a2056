#pragma once

#include <cstdio>
#include <string>

#include "agent/error.h"

namespace kv::agent {

// Writes `line` and a line feed to `out` and flushes it.
Error writeLine(std::FILE* out, std::string line);

}  // namespace kv::agent
