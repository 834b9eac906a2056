#include "agent/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>

namespace kv::agent {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the result (a deferred write error shows here).
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace

Status readFile(const std::string& path, std::size_t limit, Links links, std::string* out) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (links == Links::DoNotFollow) flags |= O_NOFOLLOW;
  FileDescriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return Status::systemError("open " + path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Status::systemError("stat " + path, errno);
  if (!S_ISREG(info.st_mode)) return Status::systemError("read " + path, EINVAL);
  if (static_cast<std::size_t>(info.st_size) > limit) return Status::systemError("read " + path, EFBIG);

  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (filled > limit) return Status::systemError("read " + path, EFBIG);
      content.resize(std::min(limit + 1, content.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::systemError("read " + path, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return Status::systemError("read " + path, EFBIG);
  content.resize(filled);
  *out = std::move(content);
  return {};
}

namespace {

// The mode of mkdir is filtered by the umask: an installer's 077 would leave
// a shared folder closed to everyone else. The folder is opened without
// following a link, so that a link put in its place changes nothing.
Status setCreatedFolderMode(const std::string& path, mode_t mode) {
  FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return Status::systemError("chmod " + path, errno);
  if (::fchmod(folder.get(), mode) != 0) return Status::systemError("chmod " + path, errno);
  return {};
}

}  // namespace

Status makeFolders(const std::string& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return Status::systemError("mkdir " + path, ENOTDIR);
  }
  const std::string parent = parentFolder(path);
  if (parent != path && !parent.empty()) {
    if (Status e = makeFolders(parent, mode); !e.ok()) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have created it in between.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return Status::systemError("mkdir " + path, err);
  }
  return setCreatedFolderMode(path, mode);
}

namespace {

// A name beside `path` that no other writer picks: the folder, a dot, the
// file's own name and a random suffix.
std::string temporaryName(const std::string& path) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string name = parentFolder(path) + "/." + path.substr(path.find_last_of('/') + 1) + ".";
  for (int i = 0; i < 4; ++i) {
    std::uint32_t bits = random();
    for (int k = 0; k < 4; ++k, bits >>= 4) name += kDigits[bits & 0xF];
  }
  return name;
}

// Creates a fresh temporary file beside `path`; never opens anything that
// already exists there (a planted link, FIFO or another writer's file).
int createTemporary(const std::string& path, mode_t mode, std::string* tempPath) {
  constexpr int kAttempts = 16;
  for (int attempt = 0;; ++attempt) {
    *tempPath = temporaryName(path);
    const int fd = ::open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST || attempt + 1 == kAttempts) return fd;
  }
}

// Failures name `path`, the file being replaced: the temporary file is ours
// alone and gone again when this fails.
Status writeAndPublish(FileDescriptor& fd, const std::string& tempPath, const std::string& path, std::string_view bytes,
                       mode_t mode) {
  // The creation mode is filtered by the umask.
  if (::fchmod(fd.get(), mode) != 0) return Status::systemError("chmod " + path, errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::systemError("write " + path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // A full disk may show only here: the file system may accept the bytes
  // and fail to store them later.
  if (::fsync(fd.get()) != 0) return Status::systemError("write " + path, errno);
  if (fd.close() != 0) return Status::systemError("write " + path, errno);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) return Status::systemError("rename " + path, errno);
  return {};
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tempPath;
  FileDescriptor fd(createTemporary(path, mode, &tempPath));
  if (fd.get() < 0) return Status::systemError("write " + path, errno);
  Status published = writeAndPublish(fd, tempPath, path, bytes, mode);
  if (!published.ok()) ::unlink(tempPath.c_str());
  return published;
}

std::string parentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace kv::agent
