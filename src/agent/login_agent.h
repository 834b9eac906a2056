#pragma once

// The per-user login agent that keeps the host application running: where
// things are, and installing, stopping, removing and inspecting it through
// the system's service manager.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace kv::agent {

// The service manager's command-line tool; tests point it at a stand-in.
extern std::string serviceManagerTool;

inline constexpr std::string_view kBundleMarker = ".app/Contents/Resources/kestrovane-native/";
// The definition folder below the home folder.
inline constexpr std::string_view kDefinitionFolder = "Library/LaunchAgents";
inline constexpr std::string_view kUsualKind = "Agente de inicio de sesión macOS";
inline constexpr std::string_view kForeignKind = "Agente configurado desde otra instalación";

inline constexpr std::chrono::seconds kChangeLimit{10};  // bootout, bootstrap
inline constexpr std::chrono::seconds kQueryLimit{3};    // print

struct Locations {
  std::string agentPath;       // this executable, every link resolved
  std::string hostPath;        // the bundle's host application executable
  std::string definitionPath;  // the login agent definition file
};

// The home folder from HOME, or the error that it is not defined.
Status homeFolder(std::string* home);

Status locations(Locations* out);

// "gui/<real user id>".
std::string domain();

// Runs the service manager tool with `args` under `limit`; keeps its
// standard output in `*output` when given.
Status launchctl(const std::vector<std::string>& args, std::chrono::milliseconds limit, std::string* output = nullptr);

// What "--status" reports.
struct AgentStatus {
  bool Installed = false;
  bool Running = false;
  std::string Kind{kUsualKind};
};

// Loads the job defined at `definitionPath` into the domain. The service
// manager frees a label some time after an unload has returned, and a load
// in that window fails with exit status 5: when the job has just been
// unloaded, that failure is retried with short waits until `retryFor` has
// passed since the first attempt.
Status load(const std::string& definitionPath, bool justUnloaded, std::chrono::milliseconds retryFor = kChangeLimit);

Status install();
Status stop();
Status uninstall();
// A foreign definition is a status (Kind kForeignKind), not an error.
Status inspect(AgentStatus* out);

}  // namespace kv::agent
