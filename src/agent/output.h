#pragma once

#include <cstdio>
#include <string>

#include "common/status.h"

namespace kv::agent {

// Writes `line` and a line feed to `out` and flushes it.
Status writeLine(std::FILE* out, std::string line);

}  // namespace kv::agent
