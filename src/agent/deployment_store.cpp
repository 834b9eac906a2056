#include "agent/deployment_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/files.h"
#include "agent/output.h"
#include "common/json.h"

namespace kv::agent {

std::string deploymentFile = "/Library/Application Support/Kestrovane/deployment.json";

Status rootOwned(const std::string& path, FileType expected) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return Status::systemError("lstat " + path, errno);
  const bool rightType = expected == FileType::Directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (info.st_uid != 0 || S_ISLNK(info.st_mode) || (info.st_mode & 022) != 0 || !rightType) {
    return Status::failure("deployment record is not owned and protected by the system");
  }
  return {};
}

Status storeDeployment(const Deployment& record) {
  if (::geteuid() != 0) return Status::failure("provisioning requires root (the installer)");
  // A record that could be stored but not read back is refused up front.
  const std::string text = encodeDeployment(record);
  if (text.size() > kDeploymentSizeMax) {
    return Status::failure("deployment record is larger than " + std::to_string(kDeploymentSizeMax) + " bytes");
  }
  const std::string folder = parentFolder(deploymentFile);
  if (Status e = makeFolders(folder, 0755); !e.ok()) return e;
  if (Status e = rootOwned(folder, FileType::Directory); !e.ok()) return e;
  return replaceFile(deploymentFile, text, 0644);
}

Status loadDeployment(std::optional<Deployment>* record) {
  record->reset();
  if (Status e = rootOwned(parentFolder(deploymentFile), FileType::Directory); !e.ok()) {
    return e.notFound() ? Status() : e;
  }
  if (Status e = rootOwned(deploymentFile, FileType::Regular); !e.ok()) return e.notFound() ? Status() : e;
  std::string content;
  if (!readFile(deploymentFile, kDeploymentSizeMax, Links::DoNotFollow, &content).ok()) {
    return Status::failure("deployment record unreadable");
  }
  Deployment loaded;
  if (Status e = decodeDeployment(content, &loaded); !e.ok()) return e;
  *record = std::move(loaded);
  return {};
}

Status provisionCommand(const std::vector<std::string>& args) {
  Deployment record;
  bool provided = false;
  if (Status e = parseProvision(args, &record, &provided); !e.ok()) return e;
  if (!provided) return {};
  return storeDeployment(record);
}

Status deploymentCommand(std::FILE* out) {
  std::optional<Deployment> record;
  if (Status e = loadDeployment(&record); !e.ok()) return e;
  std::string line;
  json::ObjectWriter writer(line);
  writer.boolean("present", record.has_value());
  if (record) {
    if (!validate(*record).ok()) return Status::failure("stored deployment is invalid");
    addDeploymentMembers(writer, *record);
  }
  writer.close();
  return writeLine(out, std::move(line));
}

Status deprovision() {
  if (::geteuid() != 0) return Status::failure("removing the deployment requires root");
  if (::unlink(deploymentFile.c_str()) != 0 && errno != ENOENT) {
    return Status::systemError("remove " + deploymentFile, errno);
  }
  return {};
}

}  // namespace kv::agent
