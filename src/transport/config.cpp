#include "transport/config.h"

#include "common/base64.h"
#include "common/json.h"
#include "common/origin.h"
#include "transport/ipc_input.h"
#include "transport/protocol/identity.h"
#include "transport/protocol/secure.h"
#include "transport/proxy.h"

namespace kv::transport {

namespace {

// Tests only the exact total length, prefix included, and the prefix; the remaining characters are
// not looked at.
bool hasForm(const std::string& value, std::string_view prefix) {
  return value.size() == kCredentialSize && value.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Error validateConfig(const Config& cfg) {
  switch (origin::check(cfg.Server).verdict) {
    case origin::Verdict::Ok: break;
    case origin::Verdict::NotAnOrigin:
    case origin::Verdict::NoHost: return Error::make("invalid origin");
    case origin::Verdict::NotSecure: return Error::make("HTTPS required");
  }
  if (!hasForm(cfg.Token, "kvd_") || !hasForm(cfg.Session, "ses_")) {
    return Error::make("invalid credential");
  }
  ProxyServer proxy;
  if (!cfg.Proxy.empty() && cfg.Proxy != kNoProxyKeyword && parseProxyUrl(cfg.Proxy, &proxy)) {
    return Error::make("invalid proxy");
  }
  return {};
}

Error decodeConfig(std::string_view line, Config* cfg) {
  json::Fields fields;
  fields.text("server", &cfg->Server)
      .text("token", &cfg->Token)
      .text("session", &cfg->Session)
      .text("seed", &cfg->Seed)
      .boolean("host", &cfg->Host)
      .boolean("forceRelay", &cfg->ForceRelay)
      .boolean("preferRelay", &cfg->PreferRelay)
      .boolean("diagnostics", &cfg->Diagnostics)
      .boolean("recovery", &cfg->Recovery)
      .boolean("binaryIPC", &cfg->BinaryIPC)
      .boolean("linkReports", &cfg->LinkReports)
      .text("proxy", &cfg->Proxy);
  // The decoder's message can quote the input, which holds secrets.
  if (!fields.decodeText(line).ok()) return Error::make("malformed configuration");
  return {};
}

Error startup(BufferedReader& reader, Config* cfg, std::string* seed) {
  std::string line;
  if (ipcLine(reader, kConfigLineMax, &line)) return Error::make("configuration required");

  *cfg = Config{};
  // An Error is true on failure, so `||` skips validation when decoding has failed.
  if (decodeConfig(line, cfg) || validateConfig(*cfg)) return Error::make("invalid configuration");

  // `*seed` is assigned only after the length check, so a failure leaves it untouched.
  std::optional<std::string> bytes = base64::decode(cfg->Seed);
  if (!bytes || bytes->size() != kEd25519SeedSize) return Error::make("invalid identity");
  *seed = std::move(*bytes);
  return {};
}

}  // namespace kv::transport
