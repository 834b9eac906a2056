#include "transport/config.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "common/base64.h"
#include "common/json.h"
#include "transport/ipc.h"

namespace kv::transport {

namespace {

bool isLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool hasForm(const std::string& value, std::string_view prefix) {
  return value.size() == 52 && value.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Error valid(const Config& cfg) {
  auto parsed = boost::urls::parse_uri(cfg.Server);
  if (!parsed) return Error::make("invalid origin");
  const boost::urls::url_view& url = *parsed;
  std::string_view path = url.encoded_path();
  if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo() ||
      url.has_query() || url.has_fragment() || !(path.empty() || path == "/")) {
    return Error::make("invalid origin");
  }
  switch (url.scheme_id()) {
    case boost::urls::scheme::https:
      break;
    case boost::urls::scheme::http:
      // Plain HTTP never leaves this machine.
      if (!isLoopbackName(url.host_address())) return Error::make("HTTPS required");
      break;
    default:
      return Error::make("HTTPS required");
  }
  if (!hasForm(cfg.Token, "kvd_") || !hasForm(cfg.Session, "ses_")) {
    return Error::make("invalid credential");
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
      .boolean("binaryIPC", &cfg->BinaryIPC);
  // The decoder's message can quote the input, which holds secrets.
  if (!fields.decodeText(line).ok()) return Error::make("malformed configuration");
  return {};
}

Error startup(BufferedReader& reader, Config* cfg, std::string* seed) {
  std::string line;
  if (ipcLine(reader, kConfigLineMax, &line)) return Error::make("configuration required");

  *cfg = Config{};
  if (decodeConfig(line, cfg) || valid(*cfg)) return Error::make("invalid configuration");

  cfg->lastDirect = cfg->Recovery && !cfg->PreferRelay;
  cfg->relayPeer = std::make_shared<RelayIdentity>();

  std::optional<std::string> bytes = base64::decode(cfg->Seed);
  if (!bytes || bytes->size() != kSeedSize) return Error::make("invalid identity");
  *seed = std::move(*bytes);
  return {};
}

}  // namespace kv::transport
