#include "input/program.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "common/scope_exit.h"
#include "common/status.h"
#include "input/automation.h"
#include "input/event.h"
#include "input/line_reader.h"
#include "input/platform.h"
#include "input/probe.h"
#include "input/synthesis.h"
#include "input/target.h"
#include "input/validation.h"

namespace kv::input {
namespace {

constexpr double kCoordinateMax = 100000;
constexpr int kBudgetMin = 1;
constexpr int kBudgetMax = 200;

// Output failures are ignored: the run goes on so that held input is still
// released.
void writeLine(int fd, std::string_view text) {
  // Text and line feed share one buffer, so a reply can leave in a single write; the loop resumes
  // after a partial one.
  std::string line(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

Status portalSetup() { return Status::failure("portal setup is only used on Linux"); }

// Decimal or hexadecimal floating-point text, nothing around it.
bool parseCoordinate(const std::string& text, double* out) {
  if (text.empty() || text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')) {
    return false;
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  if (!std::isfinite(value) || std::fabs(value) > kCoordinateMax) return false;
  *out = value;
  return true;
}

// Base-10 integer with an optional sign.
bool parseBudget(std::string_view text, int* out) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return false;
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < kBudgetMin || value > kBudgetMax) return false;
  *out = static_cast<int>(value);
  return true;
}

std::vector<std::string> splitAtCommas(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t comma = text.find(',');
    // Empty parts are kept: "a,,b" gives three entries, and empty text gives one empty entry.
    parts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

struct RunParameters {
  Rect target;
  bool automation = false;
  std::vector<std::string> applications;
  std::vector<std::string> actions;
  int budget = 0;
};

// False for any unusable value; the caller then ends quietly, before reading
// any input.
bool parseRunParameters(const std::vector<std::string>& args, RunParameters* run) {
  double values[4];
  for (int i = 0; i < 4; ++i) {
    if (!parseCoordinate(args[static_cast<std::size_t>(i)], &values[i])) return false;
  }
  run->target = {values[0], values[1], values[2], values[3]};
  if (run->target.width <= 0 || run->target.height <= 0) return false;
  if (args.size() == 4) return true;

  // runInput admits only four or eight arguments, so indexes up to 7 exist from here on.
  if (args[4] != "--automation") return false;
  run->automation = true;
  run->applications = splitAtCommas(args[5]);
  run->actions = splitAtCommas(args[6]);
  return parseBudget(args[7], &run->budget);
}

// Returns the refusal or failure text that ends the run, or nothing when the
// event was performed.
std::string_view performLine(std::string_view line, RunParameters& run, Synthesizer& synth) {
  Event e;
  if (!decodeEvent(line, &e) || !valid(run.automation, run.actions, e)) return "input rejected";
  if (run.automation) {
    // The application checks run anew for each line, just before the event is performed, so an
    // earlier approval is not carried over.
    if (!applicationCheck(synth, run.applications)) return "application outside automation policy";
    if (needsPointerTargetCheck(e) && !pointerTargetCheck(synth, run.applications, run.target, e)) {
      return "pointer target outside automation policy";
    }
  }
  const Status st = run.automation ? applyAutomatic(synth, run.target, e) : synth.apply(run.target, e);
  if (!st.ok()) return "native input unavailable";
  return {};
}

void runEventLoop(RunParameters& run, const ProgramIo& io) {
  Synthesizer synth;
  // Declared after the synthesizer and therefore destroyed before it, so the release still finds
  // it alive.
  ScopeExit releaseAtEnd([&synth] { synth.release(); });
  LineReader reader(io.in, io.stop);
  std::string_view line;
  while (reader.next(&line)) {
    // With a budget of 2, a third line ends the run without being decoded and without a reply.
    if (run.automation && run.budget == 0) return;
    if (const std::string_view refusal = performLine(line, run, synth); !refusal.empty()) {
      writeLine(io.err, refusal);
      return;
    }
    if (run.automation) --run.budget;
    writeLine(io.out, R"({"ok":true})");
  }
}

}  // namespace

int runInput(const std::vector<std::string>& args, const ProgramIo& io) {
  if (args.size() == 1) {
    const std::string& name = args.front();
    if (name == "--build-info") {
      writeLine(io.out, buildInfoRecord());
      return 0;
    }
    if (name == "--probe") {
      writeLine(io.out, formatProbeRecord(probe()));
      return 0;
    }
    if (name == "--request-screen") {
      writeLine(io.out, formatProbeRecord(requestScreenAccess()));
      return 0;
    }
    if (name == "--portal-setup") {
      writeLine(io.err, "portal setup failed: " + portalSetup().message());
      return 1;
    }
  }
  // A single argument that matched no query name also ends up here.
  if (args.size() != 4 && args.size() != 8) {
    writeLine(io.err, "invalid arguments");
    return 0;
  }
  RunParameters run;
  if (!parseRunParameters(args, &run)) return 0;
  runEventLoop(run, io);
  return 0;
}

}  // namespace kv::input
