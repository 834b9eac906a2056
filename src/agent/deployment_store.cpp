#include "agent/deployment_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/files.h"
#include "agent/output.h"
#include "common/json.h"

namespace kv::agent {

std::string deploymentFile = "/Library/Application Support/Kestrovane/deployment.json";

Error rootOwned(const std::string& path, FileType expected) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return Error::system("lstat", path, errno);
  const bool rightType = expected == FileType::Directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (info.st_uid != 0 || S_ISLNK(info.st_mode) || (info.st_mode & 022) != 0 || !rightType) {
    return Error::message("deployment record is not owned and protected by the system");
  }
  return {};
}

Error storeDeployment(const deployment& record) {
  if (::geteuid() != 0) return Error::message("provisioning requires root (the installer)");
  // A record that could be stored but not read back is refused up front.
  const std::string text = encodeDeployment(record);
  if (text.size() > maxDeploymentSize) {
    return Error::message("deployment record is larger than " + std::to_string(maxDeploymentSize) + " bytes");
  }
  const std::string folder = parentFolder(deploymentFile);
  if (Error e = makeFolders(folder, 0755)) return e;
  if (Error e = rootOwned(folder, FileType::Directory)) return e;
  return replaceFile(deploymentFile, text, 0644);
}

Error loadDeployment(std::optional<deployment>* record) {
  record->reset();
  if (Error e = rootOwned(parentFolder(deploymentFile), FileType::Directory)) {
    return e.notFound() ? Error() : e;
  }
  if (Error e = rootOwned(deploymentFile, FileType::Regular)) return e.notFound() ? Error() : e;
  std::string content;
  if (readFile(deploymentFile, maxDeploymentSize, Links::DoNotFollow, &content)) {
    return Error::message("deployment record unreadable");
  }
  deployment loaded;
  if (Error e = decodeDeployment(content, &loaded)) return e;
  *record = std::move(loaded);
  return {};
}

Error provisionCommand(const std::vector<std::string>& args) {
  deployment record;
  bool provided = false;
  if (Error e = parseProvision(args, &record, &provided)) return e;
  if (!provided) return {};
  return storeDeployment(record);
}

Error deploymentCommand(std::FILE* out) {
  std::optional<deployment> record;
  if (Error e = loadDeployment(&record)) return e;
  std::string line;
  json::ObjectWriter writer(line);
  writer.boolean("present", record.has_value());
  if (record) {
    if (validate(*record)) return Error::message("stored deployment is invalid");
    addDeploymentMembers(writer, *record);
  }
  writer.close();
  return writeLine(out, std::move(line));
}

Error deprovision() {
  if (::geteuid() != 0) return Error::message("removing the deployment requires root");
  if (::unlink(deploymentFile.c_str()) != 0 && errno != ENOENT) {
    return Error::system("remove", deploymentFile, errno);
  }
  return {};
}

}  // namespace kv::agent
