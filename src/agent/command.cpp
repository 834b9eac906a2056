/*
 * Maps the first command-line word to one agent operation and turns its Status into an exit code.
 * agentMain picks the word and answers the build information itself; the rest goes through
 * dispatch, whose failures are printed in one place. Most operations finish at once, while the
 * supervising one returns after a stop signal or when its setup fails.
 */
#include "agent/command.h"

#include <functional>
#include <string_view>

#include "agent/client_supervisor.h"
#include "agent/deployment_store.h"
#include "agent/login_agent.h"
#include "agent/output.h"
#include "agent/platform.h"
#include "common/build_info.h"
#include "common/json.h"

namespace kv::agent {
namespace {

Status statusCommand(std::FILE* out) {
  AgentStatus current;
  // Inspection comes before any output, so a failure leaves `out` empty instead of holding half a
  // line.
  if (Status e = inspect(&current); !e.ok()) return e;
  std::string line;
  json::ObjectWriter(line)
      .boolean("installed", current.Installed)
      .boolean("running", current.Running)
      .text("kind", current.Kind)
      .close();
  writeLine(out, std::move(line));  // nobody left to tell when this fails
  return {};
}

Status dispatch(std::string_view operation, const std::vector<std::string>& args, std::FILE* out) {
  if (operation == "--status") return statusCommand(out);
  if (operation == "--install") return install();
  if (operation == "--stop") return stop();
  if (operation == "--uninstall") return uninstall();
  if (operation == "--run" || operation == "--service") return run();
  // Skipping the first element is in range: this operation can only have come from args.front(),
  // since an empty list is treated as --status and has returned above.
  if (operation == "--provision") return provisionCommand({args.begin() + 1, args.end()});
  if (operation == "--deployment") return deploymentCommand(out);
  if (operation == "--deprovision") return deprovision();
  return Status::Error("unknown agent operation");
}

}  // namespace

std::string buildInfoLine() {
  std::string line;
  json::ObjectWriter(line)
      .text("arch", buildArch)
      .text("platform", buildPlatform)
      .text("product", "kestrovane-agent")
      .text("sourceSha256", buildSourceDigest)
      .close();
  return line;
}

int agentMain(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const std::string_view operation = args.empty() ? "--status" : std::string_view(args.front());
  if (operation == "--build-info") {
    writeLine(out, buildInfoLine());
    return 0;
  }
  const Status failure = dispatch(operation, args, out);
  if (failure.ok()) return 0;
  std::fprintf(err, "Kestrovane agent: %s\n", failure.message().c_str());
  std::fflush(err);
  return 1;
}

}  // namespace kv::agent
