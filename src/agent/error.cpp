/*
 * Turns failures into error values, with system errors reading like "open /a/b: no such file or
 * directory".
 */
#include "agent/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kv::agent {

std::string systemReason(int errnum) {
  std::string reason = std::strerror(errnum);
  // tolower() needs an unsigned char value; a negative char would be undefined behaviour.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error Error::system(std::string_view operation, std::string_view path, int errnum) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += systemReason(errnum);
  return Error(std::move(text), errnum);
}

bool Error::notFound() const { return failed_ && errnum_ == ENOENT; }

}  // namespace kv::agent
