#pragma once

// The deployment record an installer provisions: its fields, validation
// rules, provisioning arguments and JSON form. Storage is in
// deployment_store.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

struct pcre2_real_code_8;

namespace kv::json {
class ObjectWriter;
}

namespace kv::agent {

struct DeploymentImage {
  std::int64_t Version = 0;
  std::string DeploymentID;
  std::string WorkspaceID;
  std::string DisplayName;
  std::string Group;  // tested as written, never normalised
  bool HostOnly = false;
};

struct Deployment {
  std::int64_t Version = 0;
  std::string Server;
  std::string Token;
  std::string Group;
  bool HostOnly = false;
  std::optional<DeploymentImage> Profile;
};

// A regular expression over UTF-8 text that must match the whole value:
// character classes count code points, \p{..} uses Unicode properties, and
// "$" matches only at the very end (never before a final line break).
// Invalid UTF-8 never matches.
class Pattern {
 public:
  explicit Pattern(const char* expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  bool matches(std::string_view text) const;

 private:
  pcre2_real_code_8* code_;
};

extern const Pattern kDeploymentTokenPattern;
extern const Pattern kDeploymentGroupPattern;
extern const Pattern kDeploymentIdPattern;
extern const Pattern kWorkspaceIdPattern;

// The service used when provisioning names none; also the example in the
// origin message.
inline constexpr std::string_view kDefaultServer = "https://app.kestrovane.com";
inline constexpr std::size_t kDisplayNameBytesMax = 80;

// Checks a service origin; `*origin` receives the scheme in lower case,
// "://" and the host (and port) exactly as written.
Status validServer(std::string_view value, std::string* origin);

// Normalises Server and Group in place, then checks every field.
Status validate(Deployment& record);

// Reads the words after "--provision". `*provided` is false, with no error,
// when no token is given.
Status parseProvision(const std::vector<std::string>& args, Deployment* record, bool* provided);

// The record's members in file order, for the file and for "--deployment".
void addDeploymentMembers(json::ObjectWriter& writer, const Deployment& record);
// The file's content: one compact JSON object, no final line break.
std::string encodeDeployment(const Deployment& record);
// Reads a stored record: keys in any letter case, unknown keys ignored.
// Fails with the JSON reader's own message.
Status decodeDeployment(std::string_view text, Deployment* record);

}  // namespace kv::agent
