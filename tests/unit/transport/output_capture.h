#pragma once

// Captures everything the transport emits (standard-output messages) in an
// anonymous temporary file (removed as it is created) for the life of the
// object.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "transport/ipc_output.h"

namespace kv::transport::testing {

class OutputCapture {
 public:
  OutputCapture() : file_(std::tmpfile()), fd_(file_ ? ::fileno(file_) : -1) {
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    setOutputFd(fd_);
  }
  ~OutputCapture() {
    setOutputFd(STDOUT_FILENO);
    if (file_) std::fclose(file_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::string all;
    char chunk[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
      if (n <= 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
  }
  // The lines written so far (binary payloads included as they are).
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::string all = text();
    std::size_t start = 0;
    for (std::size_t feed; (feed = all.find('\n', start)) != std::string::npos; start = feed + 1) {
      result.push_back(all.substr(start, feed - start));
    }
    return result;
  }

 private:
  std::FILE* file_;
  int fd_;
};

}  // namespace kv::transport::testing
