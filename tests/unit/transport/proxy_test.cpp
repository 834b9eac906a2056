// Where the proxy comes from and which hosts go around it: the pure
// decisions, the same on every system.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "transport/proxy.h"

namespace kv::transport {
namespace {

TEST(ProxyUrl, Parses) {
  constexpr auto kKey = ProxyUrlForm::Configured;
  constexpr auto kEnv = ProxyUrlForm::Environment;
  struct Case {
    const char* text;
    ProxyUrlForm form;
    bool ok;
    ProxyServer want;
  } cases[] = {
      {"http://proxy.example:3128", kKey, true, {"proxy.example", "3128", "", ""}},
      {"http://proxy.example:3128/", kKey, true, {"proxy.example", "3128", "", ""}},
      {"HTTP://proxy.example:8080", kKey, true, {"proxy.example", "8080", "", ""}},
      {"http://[fd00::1]:3128", kKey, true, {"fd00::1", "3128", "", ""}},
      {"http://alice:s3cret@proxy.example:3128", kKey, true, {"proxy.example", "3128", "alice", "s3cret"}},
      {"http://alice:p%40ss%3Aword@proxy.example:3128", kKey, true, {"proxy.example", "3128", "alice", "p@ss:word"}},
      {"http://alice@proxy.example:3128", kKey, true, {"proxy.example", "3128", "alice", ""}},
      // The key names scheme and port; the environment may leave them out.
      {"http://proxy.example", kKey, false, {}},
      {"proxy.example:8080", kKey, false, {}},
      {"none", kKey, false, {}},
      {"http://proxy.example", kEnv, true, {"proxy.example", "80", "", ""}},
      {"proxy.example:8080", kEnv, true, {"proxy.example", "8080", "", ""}},
      {"10.0.0.1:8080", kEnv, true, {"10.0.0.1", "8080", "", ""}},
      {"https://proxy.example:3128", kEnv, false, {}},
      {"socks5://proxy.example:1080", kEnv, false, {}},
      {"http://proxy.example:0", kEnv, false, {}},
      {"http://proxy.example:65536", kEnv, false, {}},
      {"http://proxy.example:x", kEnv, false, {}},
      {"http://proxy.example:3128/path", kEnv, false, {}},
      {"http://proxy.example:3128?q", kEnv, false, {}},
      {"http://proxy.example:3128#f", kEnv, false, {}},
      {"http://:3128", kEnv, false, {}},
      {"", kEnv, false, {}},
  };
  for (const auto& c : cases) {
    ProxyServer got;
    Error err = parseProxyUrl(c.text, &got, c.form);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok && !err) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(ProxyUrl, FailureNeverQuotesTheText) {
  ProxyServer got;
  Error err = parseProxyUrl("ftp://alice:s3cret@proxy.example", &got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid proxy");
}

TEST(ProxyServer, AddressShowsNoCredentials) {
  EXPECT_EQ((ProxyServer{"proxy.example", "3128", "alice", "s3cret"}).address(), "proxy.example:3128");
  EXPECT_EQ((ProxyServer{"fd00::1", "3128", "", ""}).address(), "[fd00::1]:3128");
}

TEST(HostList, Matches) {
  struct Case {
    const char* list;
    const char* host;
    bool match;
  } cases[] = {
      {"*", "anything.example", true},
      {"*", "10.1.2.3", true},
      {"", "service.example", false},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "API.Example.COM.", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {".example.com", "example.com", true},
      {".example.com", "api.example.com", true},
      {"*.example.com", "api.example.com", true},
      {"api.example.com", "example.com", false},
      {"other.test, example.com", "api.example.com", true},
      {"other.test,example.com", "api.example.com", true},
      {"other.test example.com", "api.example.com", true},
      {" , other.test", "api.example.com", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"169.254/16", "169.254.10.1", true},
      {"169.254/16", "169.255.10.1", false},
      {"10.1.2.3/33", "10.1.2.3", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.1.2.3", "::ffff:10.1.2.3", true},
      // Names never match IP literals, nor networks names.
      {"10.1.2.3", "host.10.1.2.3", false},
      {"example.com", "10.1.2.3", false},
      {"10.0.0.0/8", "ten.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostListMatches(c.list, c.host), c.match) << "'" << c.list << "' vs " << c.host;
  }
}

TEST(HostList, Loopback) {
  for (const char* host :
       {"localhost", "LOCALHOST.", "api.localhost", "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"10.0.0.1", "localhost.example", "::2", "service.example"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

std::map<std::string, std::string> fakeEnvironment;
const char* lookupFake(const char* name) {
  auto it = fakeEnvironment.find(name);
  return it == fakeEnvironment.end() ? nullptr : it->second.c_str();
}

TEST(ProxyEnvironment, LowerCaseFirst) {
  fakeEnvironment = {{"HTTPS_PROXY", "http://upper:1"},
                     {"https_proxy", "http://lower:1"},
                     {"ALL_PROXY", "http://all:1"},
                     {"NO_PROXY", "upper.example"},
                     {"no_proxy", "lower.example"}};
  ProxyEnvironment env = readProxyEnvironment(lookupFake);
  EXPECT_EQ(env.proxies, (std::vector<std::string>{"http://lower:1", "http://upper:1", "http://all:1"}));
  EXPECT_EQ(env.noProxy, "lower.example");

  // An empty proxy variable counts as unset; an empty no_proxy still wins over NO_PROXY.
  fakeEnvironment = {{"https_proxy", ""}, {"all_proxy", "http://all:1"}, {"no_proxy", ""}, {"NO_PROXY", "x"}};
  env = readProxyEnvironment(lookupFake);
  EXPECT_EQ(env.proxies, (std::vector<std::string>{"http://all:1"}));
  EXPECT_EQ(env.noProxy, "");
}

// Which source decides, and what: nothing (the system decides), direct, or a
// proxy address.
TEST(ProxyDecision, Precedence) {
  const ServiceHost service{"service.example", "443"};
  struct Case {
    const char* name;
    const char* configured;
    ProxyEnvironment env;
    ServiceHost service;
    std::optional<ProxySource> source;  // nothing: left to the system
    const char* proxy;                  // nullptr: direct
  } cases[] = {
      {"nothing set", "", {}, service, std::nullopt, nullptr},
      {"the key wins", "http://key:1", {{"http://env:1"}, ""}, service, ProxySource::Config, "key:1"},
      {"the key says none", "none", {{"http://env:1"}, ""}, service, ProxySource::Config, nullptr},
      {"no_proxy does not bend the key", "http://key:1", {{}, "*"}, service, ProxySource::Config, "key:1"},
      {"environment", "", {{"http://env:1"}, ""}, service, ProxySource::Environment, "env:1"},
      {"first usable variable", "", {{"socks5://s:1", "http://all:1"}, ""}, service, ProxySource::Environment, "all:1"},
      {"no usable variable", "", {{"socks5://s:1"}, ""}, service, std::nullopt, nullptr},
      {"no_proxy sends it around",
       "",
       {{"http://env:1"}, "other.test,example"},
       service,
       ProxySource::Environment,
       nullptr},
      {"no_proxy for another host", "", {{"http://env:1"}, "other.test"}, service, ProxySource::Environment, "env:1"},
      {"no_proxy alone", "", {{}, "*"}, service, std::nullopt, nullptr},
      {"loopback name", "http://key:1", {{"http://env:1"}, ""}, {"localhost", "8443"}, ProxySource::None, nullptr},
      {"loopback address", "", {{"http://env:1"}, ""}, {"127.0.0.1", "8443"}, ProxySource::None, nullptr},
      {"loopback v6", "", {{"http://env:1"}, ""}, {"::1", "8443"}, ProxySource::None, nullptr},
  };
  for (const auto& c : cases) {
    std::optional<ProxyDecision> got = decideProxyWithoutSystem(c.configured, c.env, c.service);
    ASSERT_EQ(got.has_value(), c.source.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->source, *c.source) << c.name;
    EXPECT_EQ(got->server ? got->server->address() : "", c.proxy ? c.proxy : "") << c.name;
  }
}

TEST(ProxyDecision, KeyCredentialsAreKept) {
  auto got = decideProxyWithoutSystem("http://alice:s3cret@key:1", {}, {"service.example", "443"});
  ASSERT_TRUE(got && got->server);
  EXPECT_EQ(got->server->user, "alice");
  EXPECT_EQ(got->server->password, "s3cret");
}

TEST(ProxyDecision, SystemSettings) {
  SystemProxySettings manual;
  manual.secureProxyEnabled = true;
  manual.secureProxyHost = "proxy.corp";
  manual.secureProxyPort = "8080";
  manual.exceptions = {"*.local", "169.254/16", "intranet.corp"};
  SystemProxySettings simple = manual;
  simple.excludeSimpleHostnames = true;
  SystemProxySettings off = manual;
  off.secureProxyEnabled = false;
  SystemProxySettings noPort = manual;
  noPort.secureProxyPort = "0";
  auto script = [](ScriptAnswer answer) {
    SystemProxySettings s;
    s.secureProxyEnabled = true;
    s.secureProxyHost = "manual.corp";
    s.secureProxyPort = "1";
    s.scriptUrl = "http://wpad.corp/proxy.pac";
    s.answer = std::move(answer);
    return s;
  };
  struct Case {
    const char* name;
    SystemProxySettings settings;
    const char* host;
    const char* proxy;  // nullptr: direct
  } cases[] = {
      {"manual", manual, "service.example", "proxy.corp:8080"},
      {"exception by name", manual, "api.intranet.corp", nullptr},
      {"exception by wildcard", manual, "printer.local", nullptr},
      {"exception by network", manual, "169.254.3.4", nullptr},
      {"simple name, not excluded", manual, "service", "proxy.corp:8080"},
      {"simple name excluded", simple, "service", nullptr},
      {"address is no simple name", simple, "10.1.2.3", "proxy.corp:8080"},
      {"disabled", off, "service.example", nullptr},
      {"unusable port", noPort, "service.example", nullptr},
      {"script: proxy", script({ScriptAnswer::Kind::Proxy, "pac.corp", "3128"}), "service.example", "pac.corp:3128"},
      {"script: direct", script({ScriptAnswer::Kind::Direct, "", ""}), "service.example", nullptr},
      {"script: other kind", script({ScriptAnswer::Kind::Other, "socks.corp", "1080"}), "service.example", nullptr},
      {"script: failed", script({ScriptAnswer::Kind::Failed, "", ""}), "service.example", nullptr},
  };
  for (const auto& c : cases) {
    ProxyDecision got = decideSystemProxy(c.settings, {c.host, "443"});
    EXPECT_EQ(got.server ? got.server->address() : "", c.proxy ? c.proxy : "") << c.name;
  }
}

TEST(ServiceHost, FromOrigin) {
  auto host = serviceHost("https://service.example");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->host, "service.example");
  EXPECT_EQ(host->port, "443");
  host = serviceHost("https://[fd00::2]:8443/");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->host, "fd00::2");
  EXPECT_EQ(host->port, "8443");
}

}  // namespace
}  // namespace kv::transport
