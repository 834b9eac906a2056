#include "agent/deployment.h"

// Has to precede the include: it makes the generic PCRE2 names mean the 8-bit library, whose code
// type is the one forward-declared in the header.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>

#include "agent/unicode_space.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/origin.h"

namespace kv::agent {

// Upper-case hex digits do not match. A full token is 52 characters, 4 for the prefix and 48 for
// the digits.
const Pattern kDeploymentTokenPattern("^kvp_[a-f0-9]{48}$");
// One letter or digit followed by up to 59 more characters gives a limit of 60 code points, and a
// name cannot start with a space or punctuation.
const Pattern kDeploymentGroupPattern("^[\\p{L}\\p{N}][\\p{L}\\p{N} ._#()/-]{0,59}$");
const Pattern kDeploymentIdPattern("^dpl_[a-f0-9]{48}$");
const Pattern kWorkspaceIdPattern("^[a-z]{2,4}_[A-Za-z0-9_-]{8,64}$");

namespace {

const char* const kTokenMessage = "deployment token must look like kvp_ followed by 48 hex characters";
const char* const kGroupMessage = "group must be a short plain name";
const char* const kProfileMessage = "deployment profile is invalid";

Status originMessage() { return Status::failure("server must be an origin such as " + std::string(kDefaultServer)); }

bool validProfile(const DeploymentImage& profile) {
  return profile.Version == 1 && kDeploymentIdPattern.matches(profile.DeploymentID) &&
         kWorkspaceIdPattern.matches(profile.WorkspaceID) && profile.DisplayName.size() <= kDisplayNameBytesMax &&
         profile.DisplayName.find_first_of(std::string_view("<>\0", 3)) == std::string::npos &&
         (profile.Group.empty() || kDeploymentGroupPattern.matches(profile.Group));
}

struct ProvisionOptions {
  std::string server{kDefaultServer};
  std::string token;
  std::string group;
  std::string hostOnly;
  std::string profile;

  // Returns a pointer into this object, so the parser can assign the value directly and a repeated
  // option overwrites the earlier one.
  std::string* find(std::string_view name) {
    if (name == "server") return &server;
    if (name == "token") return &token;
    if (name == "group") return &group;
    if (name == "host-only") return &hostOnly;
    if (name == "profile") return &profile;
    return nullptr;  // including "h" and "help": no usage text is ever shown
  }
};

// Options are "-name value", "-name=value" or the same with two dashes; the
// last of repeated options wins. Parsing stops at the first word that is not
// an option or after a lone "--"; any word left over is a failure.
bool parseOptions(const std::vector<std::string>& args, ProvisionOptions* options) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view word = args[i];
    // A lone dash also stops the loop. It has not been consumed, so the final count differs and
    // the arguments are refused.
    if (word.size() < 2 || word[0] != '-') break;
    ++i;
    if (word == "--") break;
    const std::string_view name_value = word.substr(word[1] == '-' ? 2 : 1);
    if (name_value.empty() || name_value[0] == '-' || name_value[0] == '=') return false;
    // For --group=Lab the name starts after two dashes and the equals sign is at 5, giving group
    // and Lab. Without an equals sign the next word is taken as the value, even when it begins
    // with a dash.
    const std::size_t equals = name_value.find('=');
    std::string* value = options->find(name_value.substr(0, equals));
    if (!value) return false;
    if (equals != std::string_view::npos) {
      *value = std::string(name_value.substr(equals + 1));
    } else if (i < args.size()) {
      *value = args[i++];
    } else {
      return false;
    }
  }
  return i == args.size();
}

bool decodeProfileBase64(std::string_view text, std::string* bytes) {
  base64::Options standard;
  standard.skipLineBreaks = true;
  // The padded standard alphabet is tried first; the URL-safe form without padding is a second
  // attempt on the same text.
  if (base64::decodeInto(text, *bytes, standard)) return true;
  base64::Options urlSafe;
  urlSafe.alphabet = base64::Alphabet::UrlSafe;
  urlSafe.padding = base64::Padding::None;
  urlSafe.skipLineBreaks = true;
  return base64::decodeInto(text, *bytes, urlSafe);
}

// The returned fields hold pointers into `image`, which must therefore stay alive until decoding
// is done. Both the strict and the lenient reader share this list.
json::Fields imageFields(DeploymentImage* image) {
  json::Fields fields;
  fields.int64("version", &image->Version)
      .text("deploymentId", &image->DeploymentID)
      .text("workspaceId", &image->WorkspaceID)
      .text("displayName", &image->DisplayName)
      .text("group", &image->Group)
      .boolean("hostOnly", &image->HostOnly);
  return fields;
}

bool decodeProfile(std::string_view bytes, DeploymentImage* image) {
  json::Value document;
  if (!json::parseFirst(bytes, &document).ok()) return false;
  // A provisioned profile with an unknown key is refused here, whereas decodeDeployment reads a
  // stored one without that restriction.
  return imageFields(image).refuseUnknownKeys().decode(document).ok();
}

std::string encodeImage(const DeploymentImage& image) {
  std::string out;
  json::ObjectWriter writer(out);
  writer.integer("version", image.Version)
      .text("deploymentId", image.DeploymentID)
      .text("workspaceId", image.WorkspaceID)
      .text("displayName", image.DisplayName);
  // An empty group is left out; reading the text back leaves the default empty string, so the
  // value survives the round trip.
  if (!image.Group.empty()) writer.text("group", image.Group);
  writer.boolean("hostOnly", image.HostOnly);
  writer.close();
  return out;
}

}  // namespace

Pattern::Pattern(const char* expression) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (!code_) std::abort();  // the expressions are fixed: this is a build mistake
}

Pattern::~Pattern() { pcre2_code_free(code_); }

bool Pattern::matches(std::string_view text) const {
  // Match data is created for each call, so concurrent calls on one Pattern share nothing but the
  // compiled code, which matching does not modify.
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code_, nullptr);
  if (!match) return false;
  // Invalid UTF-8 makes the match fail with an error, which is "no match".
  const int result = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match, nullptr);
  pcre2_match_data_free(match);
  // The match data is sized from the pattern, so 0, meaning too little room, cannot occur; no
  // match and errors are negative.
  return result > 0;
}

Status validServer(std::string_view value, std::string* normalized) {
  origin::Checked checked = origin::check(value);
  switch (checked.verdict) {
    // `normalized` is written in this case alone, so after a failure the caller's string is
    // unchanged.
    case origin::Verdict::Ok: *normalized = std::move(checked.normalized); return {};
    case origin::Verdict::NotAnOrigin: return originMessage();
    case origin::Verdict::NoHost:
    case origin::Verdict::NotSecure: return Status::failure("server must use HTTPS");
  }
  return originMessage();
}

Status validate(Deployment& record) {
  std::string origin;
  if (Status e = validServer(record.Server, &origin); !e.ok()) return e;
  // The record is changed before the later checks run, so one that fails on its token or profile
  // may already hold a rewritten server and group.
  record.Server = origin;
  record.Group = joinWords(record.Group);
  if (record.Version != 1 || !kDeploymentTokenPattern.matches(record.Token)) {
    return Status::failure(kTokenMessage);
  }
  if (!record.Group.empty() && !kDeploymentGroupPattern.matches(record.Group)) return Status::failure(kGroupMessage);
  if (record.Profile && !validProfile(*record.Profile)) return Status::failure(kProfileMessage);
  return {};
}

Status parseProvision(const std::vector<std::string>& args, Deployment* record, bool* provided) {
  *record = Deployment{};
  *provided = false;
  ProvisionOptions options;
  if (!parseOptions(args, &options)) return Status::failure("invalid provisioning arguments");
  const std::string_view token = trimUnicodeSpace(options.token);
  // A blank token means there is nothing to provision, and the remaining options are then not
  // looked at: a wrong host-only value goes unreported, though malformed option syntax has already
  // failed above.
  if (token.empty()) return {};

  record->Version = 1;
  record->Server = std::string(trimUnicodeSpace(options.server));
  record->Token = std::string(token);
  record->Group = options.group;
  const std::string_view hostOnly = trimUnicodeSpace(options.hostOnly);
  // An empty value or 0 leaves the default false; other words, such as true, are refused.
  if (hostOnly == "1") {
    record->HostOnly = true;
  } else if (!hostOnly.empty() && hostOnly != "0") {
    return Status::failure("host-only must be 0 or 1");
  }
  if (!options.profile.empty()) {
    std::string bytes;
    if (!decodeProfileBase64(options.profile, &bytes)) {
      return Status::failure("deployment profile must be base64 JSON");
    }
    DeploymentImage image;
    if (!decodeProfile(bytes, &image)) return Status::failure(kProfileMessage);
    record->Profile = image;
  }
  *provided = true;
  // `provided` is already true at this point even if validation fails, so callers must test the
  // Status first.
  return validate(*record);
}

// Leaves the object open, so a caller can put its own members in front and must close the writer
// itself.
void addDeploymentMembers(json::ObjectWriter& writer, const Deployment& record) {
  writer.integer("version", record.Version).text("server", record.Server).text("token", record.Token);
  if (!record.Group.empty()) writer.text("group", record.Group);
  writer.boolean("hostOnly", record.HostOnly);
  // The profile is already encoded JSON; raw places it as a nested object where text would make it
  // a quoted string.
  if (record.Profile) writer.raw("profile", encodeImage(*record.Profile));
}

std::string encodeDeployment(const Deployment& record) {
  std::string out;
  json::ObjectWriter writer(out);
  addDeploymentMembers(writer, record);
  writer.close();
  return out;
}

Status decodeDeployment(std::string_view text, Deployment* record) {
  *record = Deployment{};
  json::Fields fields;
  fields.int64("version", &record->Version)
      .text("server", &record->Server)
      .text("token", &record->Token)
      .text("group", &record->Group)
      .boolean("hostOnly", &record->HostOnly)
      .custom("profile", [record](const json::Value& value) {
        if (value.isNull()) {
          record->Profile.reset();
          return true;
        }
        if (value.kind != json::Kind::Object) return false;
        // Decoding into a local keeps a profile that fails halfway out of the record.
        DeploymentImage image;
        if (!imageFields(&image).decode(value).ok()) return false;
        record->Profile = image;
        return true;
      });
  const Status decoded = fields.decodeText(text);
  if (!decoded.ok()) return Status::failure(decoded.message());
  return {};
}

}  // namespace kv::agent
