#include "agent/login_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/agent_definition.h"
#include "agent/files.h"
#include "agent/platform.h"
#include "agent/process.h"

namespace kv::agent {

std::string serviceManagerTool = "/bin/launchctl";

namespace {

// Names one job, as in "gui/501/" plus the label, for bootout and print; bootstrap takes the bare
// domain instead.
std::string serviceTarget() { return domain() + "/" + std::string(kAgentLabel); }

Status bootout(const std::string& target) { return launchctl({"bootout", target}, kChangeLimit); }

// How a load fails while the service manager still holds the label (EIO).
constexpr std::string_view kLabelStillHeld = "exit status 5";
// Waits between load attempts double up to the longest: 50, 100, 200, 400, 400 ms and so on.
constexpr std::chrono::milliseconds kFirstRetryWait{50};
constexpr std::chrono::milliseconds kLongestRetryWait{400};

}  // namespace

Status homeFolder(std::string* home) {
  const char* value = std::getenv("HOME");
  // An empty HOME counts as undefined; it would otherwise give a definition path relative to the
  // working folder.
  if (!value || !*value) return Status::failure("$HOME is not defined");
  *home = value;
  return {};
}

Status locations(Locations* out) {
  std::string path = executablePath();
  if (path.empty()) return Status::failure("cannot find executable path");
  // A relative path is joined to the working folder, so "./bin/x" run in "/opt" becomes
  // "/opt/bin/x".
  if (path.front() != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Status::systemError("getwd .", ec.value());
    if (path.starts_with("./")) path.erase(0, 2);
    path = (cwd / path).string();
  }
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return Status::systemError("lstat " + path, errno);

  std::string home;
  if (Status e = homeFolder(&home); !e.ok()) return e;

  const std::filesystem::path agent(resolved);
  out->agentPath = agent.string();
  // From X.app/Contents/Resources/kestrovane-native/ the two steps up reach Contents, which gives
  // X.app/Contents/MacOS/Kestrovane. Working on the text alone is enough because realpath() has
  // already resolved the links.
  out->hostPath = (agent.parent_path() / ".." / ".." / "MacOS" / "Kestrovane").lexically_normal().string();
  out->definitionPath =
      (std::filesystem::path(home) / kDefinitionFolder / kDefinitionFileName).lexically_normal().string();
  return {};
}

std::string domain() { return "gui/" + std::to_string(::getuid()); }

Status launchctl(const std::vector<std::string>& args, std::chrono::milliseconds limit, std::string* output) {
  return runProcess(serviceManagerTool, args, limit, output);
}

Status load(const std::string& definitionPath, bool justUnloaded, std::chrono::milliseconds retryFor) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + retryFor;
  std::chrono::milliseconds wait = kFirstRetryWait;
  std::chrono::milliseconds limit = kChangeLimit;
  Status held;
  for (;;) {
    Status loaded = launchctl({"bootstrap", domain(), definitionPath}, limit);
    // A retry cut off by the little time that was left tells no more than
    // the attempt before it: the label was still held.
    if (!held.ok() && killedAtLimit(loaded)) return held;
    if (loaded.ok() || !justUnloaded || loaded.message() != kLabelStillHeld) return loaded;
    held = loaded;
    if (Clock::now() + wait >= deadline) return loaded;
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, kLongestRetryWait);
    // Retries stay within the time the first attempt had.
    limit = std::min<std::chrono::milliseconds>(
        kChangeLimit, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
}

Status install() {
  Locations where;
  if (Status e = locations(&where); !e.ok()) return e;
  if (where.agentPath.find(kBundleMarker) == std::string::npos) {
    return Status::failure("install the packaged application before enabling its agent");
  }
  struct stat info {};
  if (::stat(where.hostPath.c_str(), &info) != 0) return Status::systemError("stat " + where.hostPath, errno);
  if (Status e = validateAgentInstall(where.definitionPath, where.agentPath); !e.ok()) return e;

  const std::string folder = parentFolder(where.definitionPath);
  if (Status e = makeFolders(folder, 0700); !e.ok()) return e;
  const std::string text = definitionText(where.agentPath);

  // Not loaded is fine: the point is a fresh load below. An unload cut off
  // at its limit may still be under way in the service manager, which then
  // holds the label a while longer, as after one that returned.
  const Status unload = bootout(serviceTarget());
  const bool unloaded = unload.ok() || killedAtLimit(unload);

  // Renamed into place, so that the service manager never reads a
  // half-written definition.
  if (Status e = replaceFile(where.definitionPath, text, 0600); !e.ok()) return e;
  return load(where.definitionPath, unloaded);
}

Status stop() {
  Locations where;
  if (Status e = locations(&where); !e.ok()) return e;
  struct stat info {};
  // Without a definition there is nothing to stop, and the service manager is not asked. Other
  // stat failures go on to the ownership check.
  if (::stat(where.definitionPath.c_str(), &info) != 0 && errno == ENOENT) return {};
  if (!ownsAgent(where.definitionPath, where.agentPath)) {
    return Status::failure("refusing to stop another installation");
  }
  const std::string target = serviceTarget();
  Status unloaded = bootout(target);
  if (unloaded.ok()) return {};
  // The unload also fails when the job was not loaded: only a job that is
  // still there after it counts as a failure.
  if (!launchctl({"print", target}, kQueryLimit).ok()) return {};
  // Reports why the unload failed, not the result of the print query.
  return unloaded;
}

Status uninstall() {
  Locations where;
  if (Status e = locations(&where); !e.ok()) return e;
  // Must precede the unlink: stop() needs the definition to check ownership, and its refusal keeps
  // the file in place.
  if (Status e = stop(); !e.ok()) return e;
  // A definition that is already gone is the wanted result, so a second uninstall succeeds.
  if (::unlink(where.definitionPath.c_str()) != 0 && errno != ENOENT) {
    return Status::systemError("remove " + where.definitionPath, errno);
  }
  return {};
}

Status inspect(AgentStatus* out) {
  *out = AgentStatus{};
  Locations where;
  if (Status e = locations(&where); !e.ok()) return e;
  struct stat info {};
  if (::stat(where.definitionPath.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return Status::systemError("stat " + where.definitionPath, errno);
  }
  if (!ownsAgent(where.definitionPath, where.agentPath)) {
    // Installed and Running stay false for a foreign definition.
    out->Kind = kForeignKind;
    return {};
  }
  std::string output;
  const Status queried = launchctl({"print", serviceTarget()}, kQueryLimit, &output);
  out->Installed = true;
  // A failed or timed-out query reads as not running, not as an error of inspect().
  out->Running = queried.ok() && output.find("state = running") != std::string::npos;
  return {};
}

}  // namespace kv::agent
