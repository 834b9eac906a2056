/*
 * Writes and flushes in one call, so a failed write is reported to the caller.
 */
#include "agent/output.h"

#include <cerrno>

namespace kv::agent {

Status writeLine(std::FILE* out, std::string line) {
  line += '\n';
  // Keeps an older errno from being reported.
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return Status::systemError("write standard output", errno ? errno : EIO);
  }
  return {};
}

}  // namespace kv::agent
