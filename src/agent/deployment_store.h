#pragma once

// The deployment record on disk: a root-owned JSON file in a root-owned
// folder, written atomically by the administrator and readable by anyone.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent/deployment.h"
#include "common/status.h"

namespace kv::agent {

// The record file; tests point it into their own folder.
extern std::string deploymentFile;

inline constexpr std::size_t kDeploymentSizeMax = 16384;

enum class FileType { Directory, Regular };

// Ok when `path` itself (not a link's target) is owned by user 0, is not
// writable by group or others, and has the expected type. A failing status
// call returns the system error (so "does not exist" stays recognisable).
Status rootOwned(const std::string& path, FileType expected);

Status storeDeployment(const Deployment& record);
// No record (and no error) when the folder or the file does not exist.
Status loadDeployment(std::optional<Deployment>* record);

// "--provision": parse; store when a token was given.
Status provisionCommand(const std::vector<std::string>& args);
// "--deployment": one line on `out`, {"present":false} or the record.
Status deploymentCommand(std::FILE* out);
// "--deprovision": remove the record; a missing record is fine.
Status deprovision();

}  // namespace kv::agent
