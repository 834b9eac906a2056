#pragma once

// A HostOutput whose messages land in an anonymous temporary file (removed
// as it is created), for tests to read back. Writes block, as they do
// without a loop.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "transport/host_output.h"

namespace kv::transport::testing {

// The file, made before the output that writes to it.
struct CaptureFile {
  CaptureFile() : file(std::tmpfile()), fd(file ? ::fileno(file) : -1) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }
  ~CaptureFile() {
    if (file) std::fclose(file);
  }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  std::FILE* file;
  int fd;
};

class OutputCapture : private CaptureFile, public HostOutput {
 public:
  explicit OutputCapture(OutputFlags flags = {}) : HostOutput(CaptureFile::fd, flags) {}

  // Everything written so far.
  std::string text() const {
    std::string all;
    char chunk[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(CaptureFile::fd, chunk, sizeof chunk, at);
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
};

}  // namespace kv::transport::testing
