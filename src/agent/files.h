#pragma once

// File-system steps shared by the login agent definition and the deployment
// record. Failures are system errors naming the operation and the path.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"

namespace kv::agent {

enum class Links { Follow, DoNotFollow };

// Reads a whole regular file of at most `limit` bytes. The size is checked
// before anything is allocated, and again while reading (the file may grow).
// With Links::DoNotFollow a symbolic link at `path` fails. Other file types
// (FIFOs, devices) fail without blocking.
Status readFile(const std::string& path, std::size_t limit, Links links, std::string* out);

// Creates `path` and any missing parents with exactly `mode`, whatever the
// umask; an existing folder is fine and keeps its mode, an existing
// non-folder is not.
Status makeFolders(const std::string& path, mode_t mode);

// Writes `bytes` to a temporary file of its own beside `path` (created
// exclusively under a fresh name, permissions exactly `mode`, flushed to
// disk), then renames it over `path`, so that a reader sees either the old
// file or one complete new one, even with several writers at once. On
// failure the temporary file is removed and the message names `path`
// ("write <path>: no space left on device").
Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// The folder part of a path ("/a/b/c" gives "/a/b").
std::string parentFolder(const std::string& path);

}  // namespace kv::agent
