#pragma once

// Which HTTP proxy, if any, carries the connections to the service (its API
// and its relay). Pure decisions, no I/O: the sources are read elsewhere
// (the environment by `readProxyEnvironment`, the system's settings by
// proxy_system.h) and handed in.
//
// The sources, first match wins:
//   1. the configuration's "proxy" key: a proxy URL, or "none" for no proxy;
//   2. the environment: https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY (the
//      first one set to a usable http proxy URL), with no_proxy or NO_PROXY
//      naming hosts that go around it;
//   3. the system's settings: an automatic-configuration script's answer for
//      the service URL when one is set, else the secure web proxy with its
//      exceptions.
// Loopback origins never go through a proxy, whatever the sources say.
//
// A proxy is always a plain-HTTP proxy that opens tunnels (CONNECT); what
// runs inside the tunnel is the same TLS to the service as without one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/async/error.h"

namespace kv::transport {

struct ProxyServer {
  std::string host;  // a name or an IP literal (IPv6 without brackets)
  std::string port;  // decimal
  // Secrets, like the service credential: never written anywhere.
  std::string user;
  std::string password;

  bool hasCredentials() const { return !user.empty() || !password.empty(); }
  // "host:port" (an IPv6 host in brackets): what traces may show.
  std::string address() const;
  friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

enum class ProxySource { None, Config, Environment, System };

// The proxy of one connection attempt: `server` empty means direct.
struct ProxyDecision {
  std::optional<ProxyServer> server;
  ProxySource source = ProxySource::None;
};

// The configuration key's word for "never use a proxy".
inline constexpr std::string_view kNoProxyKeyword = "none";

// How strictly a proxy URL is read: the configuration key takes exactly
// "http://[user[:password]@]host:port"; the environment's variables may also
// leave out the scheme ("proxy.example:3128") or the port (then 80), as
// other programs take them.
enum class ProxyUrlForm { Configured, Environment };

// Parses a proxy URL (user and password percent-decoded). Fails with
// "invalid proxy" for any other scheme, a missing host, a path other than
// "/", a query or a fragment. The message never quotes the text (it may
// hold a password).
Error parseProxyUrl(std::string_view text, ProxyServer* out, ProxyUrlForm form = ProxyUrlForm::Configured);

// True when `host` is matched by an entry of `list` (entries separated by
// commas and/or white space; the forms of no_proxy and of the system's
// exceptions):
//   "*"                     every host;
//   "example.com", ".example.com", "*.example.com"
//                           that name and every name under it (letter case
//                           and a trailing dot ignored);
//   "10.1.2.3", "::1"       that address, written as an IP literal;
//   "10.0.0.0/8", "169.254/16", "fd00::/8"
//                           the addresses of that network (IPv4 may leave
//                           trailing zero octets out).
// An IP literal host is matched only by IP entries and "*".
bool hostListMatches(std::string_view list, std::string_view host);

// True for "localhost" (and names under it), 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

// The proxy variables of the environment, lower case first.
struct ProxyEnvironment {
  std::vector<std::string> proxies;  // https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, as set
  std::string noProxy;               // no_proxy, else NO_PROXY
};
using EnvironmentLookup = const char* (*)(const char* name);
ProxyEnvironment readProxyEnvironment(EnvironmentLookup lookup);

// The answer of an automatic-configuration script for one URL, as the
// system's evaluation gives it: its first entry.
struct ScriptAnswer {
  enum class Kind { Direct, Proxy, Other, Failed } kind = Kind::Failed;
  std::string host;  // Proxy only
  std::string port;
};

// The system's proxy settings that matter for an https URL.
struct SystemProxySettings {
  bool secureProxyEnabled = false;
  std::string secureProxyHost;
  std::string secureProxyPort;
  std::vector<std::string> exceptions;
  bool excludeSimpleHostnames = false;
  // Set when an automatic-configuration script is in force; then `answer`
  // is its evaluation for the service URL.
  std::optional<std::string> scriptUrl;
  ScriptAnswer answer;
};

// The service origin's host (without IPv6 brackets) and port.
struct ServiceHost {
  std::string host;
  std::string port;
  friend bool operator==(const ServiceHost&, const ServiceHost&) = default;
};
std::optional<ServiceHost> serviceHost(std::string_view origin);

// Steps 1 and 2 and the loopback rule: a decision, or nothing when the
// system's settings must decide. `configured` is the "proxy" key as given
// (empty when absent), already validated.
std::optional<ProxyDecision> decideProxyWithoutSystem(std::string_view configured, const ProxyEnvironment& environment,
                                                      const ServiceHost& service);

// Step 3. A script's Direct, Other or Failed answer means direct.
ProxyDecision decideSystemProxy(const SystemProxySettings& settings, const ServiceHost& service);

}  // namespace kv::transport
