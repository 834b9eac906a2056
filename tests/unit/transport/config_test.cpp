#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

#include "common/base64.h"
#include "transport/config.h"
#include "transport/ipc_input.h"

namespace kv::transport {
namespace {

// Four characters of prefix and 48 letters make 52. The cuts in CredentialForms depend on this:
// substr(0, 51) is one short, and substr(4) leaves the part after the prefix.
const std::string kToken = "kvd_" + std::string(48, 'a');
const std::string kSession = "ses_" + std::string(48, 'b');
// 32 bytes encode to 44 characters, the last one padding; RefusedConfigurations cuts the text to
// 43 to lose just that.
const std::string kSeed = base64::encode(std::string(32, '\x07'));

Config withServer(const std::string& server) {
  Config cfg;
  cfg.Server = server;
  cfg.Token = kToken;
  cfg.Session = kSession;
  return cfg;
}

TEST(Valid, Origins) {
  struct Case {
    const char* server;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"https://api.example.com", nullptr},
      {"https://api.example.com:8443", nullptr},
      {"https://api.example.com/", nullptr},
      {"HTTPS://api.example.com", nullptr},
      {"http://127.0.0.1", nullptr},
      {"http://127.0.0.1:8080/", nullptr},
      {"http://localhost:9", nullptr},
      {"http://[::1]:8080", nullptr},
      {"HTTP://localhost", nullptr},
      {"https://api.example.com//", "invalid origin"},
      {"https://api.example.com/v1", "invalid origin"},
      {"https://api.example.com?x=1", "invalid origin"},
      {"https://api.example.com#top", "invalid origin"},
      {"https://user@api.example.com", "invalid origin"},
      {"https://user:pw@api.example.com", "invalid origin"},
      {"https://", "invalid origin"},
      {"https://:443", "invalid origin"},
      {"https://api.example.com?", "invalid origin"},  // an empty query is still a query
      {"https://api.example.com#", "invalid origin"},
      {"api.example.com", "invalid origin"},
      {"api.example.com:443", "invalid origin"},
      {"", "invalid origin"},
      {"http s://x", "invalid origin"},
      {"http://192.168.1.10", "HTTPS required"},
      {"http://10.0.0.1:8080", "HTTPS required"},
      {"http://127.0.0.2", "HTTPS required"},
      {"http://LOCALHOST", "HTTPS required"},
      {"http://%6cocalhost:1", "HTTPS required"},  // loopback names count only as written
      {"http://127.0.0.%31", "HTTPS required"},
      {"ws://localhost", "HTTPS required"},
      {"ftp://api.example.com", "HTTPS required"},
  };
  for (const Case& c : cases) {
    Error err = validateConfig(withServer(c.server));
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.server << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error) << c.server;
    }
  }
}

// The refused rows are one character short, one too long, a wrong prefix, a prefix in the wrong
// case, and the two credentials swapped. The swap shows that each field insists on its own prefix,
// since both values are well formed.
TEST(Valid, CredentialForms) {
  struct Case {
    std::string token, session;
    bool ok;
  } cases[] = {
      {kToken, kSession, true},
      {kToken.substr(0, 51), kSession, false},
      {kToken + "a", kSession, false},
      {"kvx_" + kToken.substr(4), kSession, false},
      {kToken, kSession.substr(0, 51), false},
      {kToken, "SES_" + kSession.substr(4), false},
      {kSession, kToken, false},
  };
  for (const Case& c : cases) {
    // The server is a valid origin, so an error can come only from the credentials.
    Config cfg = withServer("https://x.example");
    cfg.Token = c.token;
    cfg.Session = c.session;
    Error err = validateConfig(cfg);
    EXPECT_EQ(!err, c.ok) << c.token << " " << c.session;
    if (err) {
      EXPECT_EQ(err.message(), "invalid credential");
    }
  }
}

TEST(Valid, Proxy) {
  struct Case {
    const char* proxy;
    bool ok;
  } cases[] = {
      {"", true},  // not given
      {"none", true},
      {"http://proxy.example:3128", true},
      {"http://alice:s3cret@10.0.0.1:8080", true},
      {"proxy.example:3128", false},
      {"http://proxy.example", false},
      {"NONE", false},
      {"https://proxy.example:3128", false},
      {"socks5://proxy.example:1080", false},
      {"http://proxy.example:3128/path", false},
      {"http://:3128", false},
  };
  for (const Case& c : cases) {
    Config cfg = withServer("https://x.example");
    cfg.Proxy = c.proxy;
    Error err = validateConfig(cfg);
    EXPECT_EQ(!err, c.ok) << c.proxy;
    if (err) {
      EXPECT_EQ(err.message(), "invalid proxy");
    }
  }
}

// Feeds `input` into a pipe (closing it afterwards) and runs start-up on it.
struct StartupResult {
  // When this is set, rest stays empty, because the reader is drained only after a successful
  // start-up.
  Error err;
  Config cfg;
  // The decoded bytes, not the base64 text from the line.
  std::string seed;
  std::string rest;  // what the same reader yields afterwards
};

StartupResult startFrom(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writing happens on its own thread because a pipe holds a limited amount: an input larger than
  // that would block here before startup had begun to read.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      // A failed write leaves the loop but still reaches the close, so the reader sees the end of
      // input instead of waiting forever.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  StartupResult r;
  // One reader serves both start-up and the rest, since bytes after the first line may already sit
  // in its buffer.
  BufferedReader reader(fds[0]);
  r.err = startup(reader, &r.cfg, &r.seed);
  if (!r.err) {
    std::string line;
    while (!ipcLine(reader, 1 << 20, &line)) r.rest += line;
  }
  // After a refusal nothing drains the pipe, so the unread part of the input must fit into it or
  // this join never returns. The longest input here is 8193 bytes.
  writer.join();
  ::close(fds[0]);
  return r;
}

// Returns the object without a line feed. The extra text lands before the closing brace and must
// start with a comma. A member repeated there follows the good one, and the seed rows below rely
// on the later value being used.
std::string configLine(const std::string& extra = "") {
  return R"({"server":"https://api.example.com","token":")" + kToken + R"(","session":")" + kSession + R"(","seed":")" +
         kSeed + "\"" + extra + "}";
}

TEST(Startup, DecodesTheLineAndKeepsWhatFollows) {
  StartupResult r = startFrom(
      configLine(
          R"(,"Host":true,"RECOVERY":true,"binaryIPC":true,"linkreports":true,"unknown":[1,{}],"recoveryAttempt":5,)"
          R"("lastDirect":false)") +
      "\n{\"kind\":\"data\"}\n");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.cfg.Host);
  EXPECT_TRUE(r.cfg.Recovery);
  EXPECT_TRUE(r.cfg.BinaryIPC);
  EXPECT_TRUE(r.cfg.LinkReports);
  EXPECT_FALSE(r.cfg.PreferRelay);
  EXPECT_EQ(r.cfg.Proxy, "");
  EXPECT_EQ(r.seed, std::string(32, '\x07'));
  EXPECT_EQ(r.rest, "{\"kind\":\"data\"}\n");
}

TEST(Startup, LineLimits) {
  std::string line = configLine();
  std::string padded = line;
  // Spaces before the closing brace are legal JSON, so only the length changes, not the meaning.
  padded.insert(padded.size() - 1, std::string(8191 - line.size(), ' '));
  // 8191 bytes and the line feed make 8192, the longest line accepted. One more space makes 8193,
  // which gets the same answer as a line that never ends.
  ASSERT_EQ(padded.size() + 1, 8192u);
  EXPECT_FALSE(startFrom(padded + "\n").err);
  padded.insert(padded.size() - 1, " ");
  EXPECT_EQ(startFrom(padded + "\n").err.message(), "configuration required");
  EXPECT_EQ(startFrom(line).err.message(), "configuration required");  // no line feed
  EXPECT_EQ(startFrom("").err.message(), "configuration required");
}

TEST(Startup, RefusedConfigurations) {
  struct Case {
    std::string line;
    const char* error;
  } cases[] = {
      {"\n", "invalid configuration"},
      {"null\n", "invalid configuration"},
      {"[]\n", "invalid configuration"},
      {configLine() + " x\n", "invalid configuration"},
      {configLine() + "{}\n", "invalid configuration"},
      {configLine(R"(,"host":"true")") + "\n", "invalid configuration"},
      {configLine(R"(,"host":1)") + "\n", "invalid configuration"},
      {configLine(R"(,"server":5)") + "\n", "invalid configuration"},
      {configLine(R"(,"server":"http://192.168.0.2")") + "\n", "invalid configuration"},
      {configLine(R"(,"token":"kvd_short")") + "\n", "invalid configuration"},
      {configLine(R"(,"seed":")" + kSeed.substr(0, 43) + "\"") + "\n", "invalid identity"},
      {configLine(R"(,"seed":")" + base64::encode(std::string(31, 'a')) + "\"") + "\n", "invalid identity"},
      {configLine(R"(,"seed":")" + base64::encode(std::string(33, 'a')) + "\"") + "\n", "invalid identity"},
      {configLine(R"(,"seed":")" + base64::encode(std::string(32, '\xff'), base64::Alphabet::UrlSafe) + "\"") + "\n",
       "invalid identity"},
      {configLine(R"(,"seed":"")") + "\n", "invalid identity"},
      {configLine(R"(,"proxy":"ftp://alice:s3cret@proxy.example")") + "\n", "invalid configuration"},
      {configLine(R"(,"proxy":true)") + "\n", "invalid configuration"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startFrom(c.line).err.message(), c.error) << c.line;
  }
}

TEST(Startup, ErrorsNeverCarrySecrets) {
  // A broken line that holds the credential must not echo it.
  std::string line = R"({"token":")" + kToken + R"(","seed":")" + kSeed + R"(",)" + "\n";
  Error err = startFrom(line).err;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find(kToken), std::string::npos);
  Config cfg;
  // The decoder is also asked directly, because startup answers a broken line with a fixed text
  // that would hide a decoder message quoting its input.
  Error decodeErr = decodeConfig(line, &cfg);
  ASSERT_TRUE(decodeErr);
  // Searching for the prefix alone also catches a message that quotes only part of the token.
  EXPECT_EQ(decodeErr.message().find("kvd_"), std::string::npos);
}

}  // namespace
}  // namespace kv::transport
