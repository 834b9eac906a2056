#include "transport/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kv::transport {

namespace asio = boost::asio;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A host name compared as DNS does: letter case and one trailing dot ignored.
std::string canonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return lower(name);
}

bool validPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

std::optional<asio::ip::address> ipLiteral(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// The address's bytes; an IPv4-mapped IPv6 address counts as its IPv4 form.
std::vector<unsigned char> addressBytes(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
    return {v4.begin(), v4.end()};
  }
  if (address.is_v4()) {
    auto v4 = address.to_v4().to_bytes();
    return {v4.begin(), v4.end()};
  }
  auto v6 = address.to_v6().to_bytes();
  return {v6.begin(), v6.end()};
}

// "169.254/16" names 169.254.0.0/16: IPv4 networks may leave out trailing
// zero octets.
std::optional<asio::ip::address> networkAddress(std::string_view text) {
  if (auto address = ipLiteral(text)) return address;
  if (text.find(':') != std::string_view::npos || text.empty()) return std::nullopt;
  std::string padded(text);
  for (auto dots = std::count(padded.begin(), padded.end(), '.'); dots < 3; ++dots) padded += ".0";
  return ipLiteral(padded);
}

bool networkMatches(std::string_view entry, const asio::ip::address& host) {
  const std::size_t slash = entry.find('/');
  std::optional<asio::ip::address> network = networkAddress(entry.substr(0, slash));
  if (!network) return false;
  const std::vector<unsigned char> want = addressBytes(*network);
  const std::vector<unsigned char> have = addressBytes(host);
  if (want.size() != have.size()) return false;
  unsigned bits = static_cast<unsigned>(want.size() * 8);
  if (slash != std::string_view::npos) {
    std::string_view prefix = entry.substr(slash + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
    if (ec != std::errc() || end != prefix.data() + prefix.size() || value > bits) return false;
    bits = value;
  }
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((want[i / 8] & mask) != (have[i / 8] & mask)) return false;
  }
  return true;
}

bool nameMatches(std::string_view entry, const std::string& host) {
  while (!entry.empty() && (entry.front() == '*' || entry.front() == '.')) entry.remove_prefix(1);
  const std::string domain = canonicalName(entry);
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool entryMatches(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  if (std::optional<asio::ip::address> address = ipLiteral(host)) return networkMatches(entry, *address);
  if (entry.find('/') != std::string_view::npos || ipLiteral(entry)) return false;
  return nameMatches(entry, canonicalName(host));
}

ProxyServer serverAt(std::string host, std::string port) {
  ProxyServer server;
  server.host = std::move(host);
  server.port = std::move(port);
  return server;
}

ProxyDecision decidedBy(ProxySource source) {
  ProxyDecision decision;
  decision.source = source;
  return decision;
}

const char* firstSet(EnvironmentLookup lookup, const char* lowerName, const char* upperName) {
  const char* value = lookup(lowerName);
  if (value == nullptr) value = lookup(upperName);
  return value;
}

}  // namespace

std::string ProxyServer::address() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

Error parseProxyUrl(std::string_view text, ProxyServer* out, ProxyUrlForm form) {
  static const Error invalid = Error::make("invalid proxy");
  const bool lenient = form == ProxyUrlForm::Environment;
  const bool hasScheme = text.find("://") != std::string_view::npos;
  if (!hasScheme && !lenient) return invalid;
  std::string url = hasScheme ? std::string(text) : "http://" + std::string(text);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return invalid;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http || u.has_query() || u.has_fragment()) return invalid;
  if (!u.encoded_path().empty() && u.encoded_path() != "/") return invalid;
  ProxyServer server;
  server.host = u.host_address();
  if (server.host.empty()) return invalid;
  if (!u.has_port() && !lenient) return invalid;
  server.port = u.has_port() ? std::string(u.port()) : "80";
  if (!validPort(server.port)) return invalid;
  if (u.has_userinfo()) {
    server.user = u.user();
    server.password = u.password();
  }
  *out = std::move(server);
  return {};
}

bool hostListMatches(std::string_view list, std::string_view host) {
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(", \t\r\n", at);
    std::string_view entry = list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!entry.empty() && entryMatches(entry, host)) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

bool isLoopbackHost(std::string_view host) {
  if (std::optional<asio::ip::address> address = ipLiteral(host)) {
    if (address->is_v6() && address->to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, address->to_v6()).is_loopback();
    }
    return address->is_loopback();
  }
  return nameMatches("localhost", canonicalName(host));
}

ProxyEnvironment readProxyEnvironment(EnvironmentLookup lookup) {
  ProxyEnvironment environment;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') environment.proxies.emplace_back(value);
  }
  if (const char* noProxy = firstSet(lookup, "no_proxy", "NO_PROXY")) environment.noProxy = noProxy;
  return environment;
}

std::optional<ServiceHost> serviceHost(std::string_view origin) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return std::nullopt;
  const bool tls = parsed->scheme_id() == boost::urls::scheme::https;
  ServiceHost service{parsed->host_address(), parsed->has_port() ? std::string(parsed->port()) : ""};
  if (service.port.empty()) service.port = tls ? "443" : "80";
  if (service.host.empty()) return std::nullopt;
  return service;
}

std::optional<ProxyDecision> decideProxyWithoutSystem(std::string_view configured, const ProxyEnvironment& environment,
                                                      const ServiceHost& service) {
  if (isLoopbackHost(service.host)) return ProxyDecision{};
  if (!configured.empty()) {
    ProxyDecision decision = decidedBy(ProxySource::Config);
    if (configured == kNoProxyKeyword) return decision;
    ProxyServer server;
    if (parseProxyUrl(configured, &server)) return decision;  // refused at start-up already
    decision.server = std::move(server);
    return decision;
  }
  for (const std::string& value : environment.proxies) {
    ProxyServer server;
    if (parseProxyUrl(value, &server, ProxyUrlForm::Environment))
      continue;  // not an http proxy (socks5://...): not ours to use
    ProxyDecision decision = decidedBy(ProxySource::Environment);
    if (!hostListMatches(environment.noProxy, service.host)) decision.server = std::move(server);
    return decision;
  }
  return std::nullopt;
}

ProxyDecision decideSystemProxy(const SystemProxySettings& settings, const ServiceHost& service) {
  ProxyDecision decision = decidedBy(ProxySource::System);
  if (settings.scriptUrl) {
    const ScriptAnswer& answer = settings.answer;
    if (answer.kind == ScriptAnswer::Kind::Proxy && !answer.host.empty() && validPort(answer.port)) {
      decision.server = serverAt(answer.host, answer.port);
    }
    return decision;
  }
  if (!settings.secureProxyEnabled || settings.secureProxyHost.empty() || !validPort(settings.secureProxyPort)) {
    return ProxyDecision{};
  }
  const bool simpleName = service.host.find('.') == std::string::npos && !ipLiteral(service.host);
  if (settings.excludeSimpleHostnames && simpleName) return decision;
  for (const std::string& exception : settings.exceptions) {
    if (hostListMatches(exception, service.host)) return decision;
  }
  decision.server = serverAt(settings.secureProxyHost, settings.secureProxyPort);
  return decision;
}

}  // namespace kv::transport
