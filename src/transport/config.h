#pragma once

// The transport's configuration: the first line of standard input, decoded
// and checked once at start-up and never changed afterwards. What changes
// between connection attempts is the supervisor's route plan
// (session/route_plan.h). Members keep the names of the JSON keys they
// mirror.

#include <cstddef>
#include <string>
#include <string_view>

#include "transport/async/error.h"

namespace kv::transport {

class BufferedReader;

struct Config {
  std::string Server;
  std::string Token;  // secret: never written anywhere
  std::string Session;
  std::string Seed;  // secret: never written anywhere
  bool Host = false;
  bool ForceRelay = false;
  bool PreferRelay = false;
  bool Diagnostics = false;
  bool Recovery = false;
  bool BinaryIPC = false;
  bool LinkReports = false;
  // The host application's proxy setting: an http proxy URL, possibly with
  // credentials (then a secret: never written anywhere), or "none"; empty
  // when not given (proxy.h says what decides then).
  std::string Proxy;
};

// Checks the origin, the credential forms and the proxy setting. Messages:
// "invalid origin", "HTTPS required", "invalid credential", "invalid proxy".
Error validateConfig(const Config& cfg);

// Strict decoding of the configuration line. Fails on malformed JSON, a non-object, a
// value of the wrong type or trailing non-space characters.
Error decodeConfig(std::string_view line, Config* cfg);

// Start-up: reads the configuration line from `reader`, decodes and checks
// it and decodes the seed. Errors:
// "configuration required", "invalid configuration", "invalid identity".
Error startup(BufferedReader& reader, Config* cfg, std::string* seed);

}  // namespace kv::transport
