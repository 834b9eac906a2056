/*
 * Tests the deployment record in memory: the patterns for its fields, the normalising of the
 * server and group, the parsing of provisioning arguments and the JSON form. Arguments pass
 * through parseProvision, which trims and decodes them and returns a record already normalised,
 * with the same error messages that validServer and validate give. Most tests are tables that
 * change one thing in a valid value and compare the exact message, where an empty message means
 * success. The order of checks is part of the contract, since only one problem is reported.
 */
#include "agent/deployment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"

namespace kv::agent {
namespace {

// 40 letters plus the 8 characters at the end give the 48 hex digits a token needs, with both
// digits and letters present.
const std::string kToken = "kvp_" + std::string(40, 'a') + "0123456f";
const std::string kDeploymentId = "dpl_" + std::string(48, 'b');
const std::string kOriginMessage = "server must be an origin such as https://app.kestrovane.com";
const std::string kHttpsMessage = "server must use HTTPS";
const std::string kTokenMessage = "deployment token must look like kvp_ followed by 48 hex characters";
const std::string kGroupMessage = "group must be a short plain name";
const std::string kProfileMessage = "deployment profile is invalid";
const std::string kBase64Message = "deployment profile must be base64 JSON";
const std::string kArgumentsMessage = "invalid provisioning arguments";

// Builds profile JSON by plain joining. The extra text goes in just before the closing brace, so
// it must begin with a comma, and the display name is not escaped, so it must not hold quotes or
// backslashes.
std::string profileJson(const std::string& extra = "", const std::string& displayName = "Oficina Central") {
  return R"({"version":1,"deploymentId":")" + kDeploymentId + R"(","workspaceId":"ws_Abc-123_xyz","displayName":")" +
         displayName + "\"" + extra + "}";
}

TEST(Patterns, MatchWholeValuesOnly) {
  EXPECT_TRUE(kDeploymentTokenPattern.matches(kToken));
  // A final newline is tested on its own because "$" in many regular expression engines also
  // matches just before one.
  EXPECT_FALSE(kDeploymentTokenPattern.matches(kToken + "\n"));
  EXPECT_FALSE(kDeploymentTokenPattern.matches("x" + kToken));
  EXPECT_TRUE(kDeploymentIdPattern.matches(kDeploymentId));
  EXPECT_FALSE(kDeploymentIdPattern.matches(kDeploymentId + "\n"));
  // The part after the underscore may have up to 64 characters. The refusals below cover 65, a
  // one-letter prefix and a part of 7; the profile tests accept one of 8.
  EXPECT_TRUE(kWorkspaceIdPattern.matches("abcd_" + std::string(64, 'Z')));
  EXPECT_FALSE(kWorkspaceIdPattern.matches("abcd_" + std::string(65, 'Z')));
  EXPECT_FALSE(kWorkspaceIdPattern.matches("a_12345678"));
  EXPECT_FALSE(kWorkspaceIdPattern.matches("ws_1234567"));
  // Characters, not bytes: 60 two-byte letters pass, 61 do not.
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "\xC3\xA9";  // é
  EXPECT_TRUE(kDeploymentGroupPattern.matches(accented));
  EXPECT_FALSE(kDeploymentGroupPattern.matches(accented + "\xC3\xA9"));
  EXPECT_TRUE(kDeploymentGroupPattern.matches("\xD9\xA3 Team #1 (a/b) x.y_z-w"));  // Arabic-Indic digit first
  EXPECT_FALSE(kDeploymentGroupPattern.matches("Team\n"));
  // The byte 0xFF never occurs in UTF-8, so malformed text must fail to match and not be counted
  // as a character.
  EXPECT_FALSE(kDeploymentGroupPattern.matches("bad\xFF"));
}

TEST(ValidServer, NormalisesOriginsAndRefusesEverythingElse) {
  struct Case {
    std::string in, origin, error;
  };
  const Case cases[] = {
      {"https://kv.example", "https://kv.example", ""},
      {"HTTPS://Kv.Example:8443/", "https://Kv.Example:8443", ""},
      {"https://kv.example?", "", kOriginMessage},  // an empty query is still a query
      {"https://kv.example#", "", kOriginMessage},
      {"http://localhost", "http://localhost", ""},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", ""},
      {"http://[::1]:9000", "http://[::1]:9000", ""},
      {"HTTP://[::1]", "http://[::1]", ""},
      {"http://LOCALHOST", "", kHttpsMessage},
      {"http://kv.example", "", kHttpsMessage},
      {"http://127.0.0.2", "", kHttpsMessage},
      {"http://%6cocalhost:1", "", kHttpsMessage},  // loopback names count only as written
      {"http://127.0.0.%31", "", kHttpsMessage},
      {"https://:443", "", kHttpsMessage},
      {"ftp://kv.example", "", kHttpsMessage},
      {"https://", "", kHttpsMessage},
      {"https:", "", kHttpsMessage},
      {"https://kv.example/app", "", kOriginMessage},
      {"https://kv.example//", "", kOriginMessage},
      {"https://kv.example?a=1", "", kOriginMessage},
      {"https://kv.example#top", "", kOriginMessage},
      {"https://user@kv.example", "", kOriginMessage},
      {"https://user:pw@kv.example", "", kOriginMessage},
      {"kv.example", "", kOriginMessage},
      {"kv.example:443", "", kOriginMessage},
      {"https://kv example", "", kOriginMessage},
      {"", "", kOriginMessage},
  };
  for (const Case& c : cases) {
    std::string origin;
    const Status e = validServer(c.in, &origin);
    EXPECT_EQ(e.message(), c.error) << c.in;
    // The origin is compared only on success; these cases make no promise about the output after
    // an error.
    if (c.error.empty()) {
      EXPECT_EQ(origin, c.origin) << c.in;
    }
  }
}

// A record that passes validate as it stands, so each test can spoil a single field. The optional
// group and profile are left unset.
Deployment validRecord() {
  Deployment r;
  r.Version = 1;
  r.Server = "https://kv.example";
  r.Token = kToken;
  return r;
}

TEST(Validate, ChecksFieldsInOrderAndNormalises) {
  Deployment r = validRecord();
  r.Server = "HTTPS://kv.example/";
  // Holds a tab, two no-break spaces (C2 A0), an ideographic space (E3 80 80) and a newline. Each
  // inner run of white space becomes one plain space and the ends are trimmed.
  r.Group = " \t Sales\xC2\xA0\xC2\xA0 Team \xE3\x80\x80 Madrid\n";
  ASSERT_TRUE(validate(r).ok());
  EXPECT_EQ(r.Server, "https://kv.example");
  EXPECT_EQ(r.Group, "Sales Team Madrid");

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Deployment&);
    std::string error;
  };
  // The first case breaks both server and token and must report the server, which fixes the order.
  // A wrong version shares the token's message. A group of white space alone is trimmed to
  // nothing, and an empty group is valid.
  const Case cases[] = {
      {"server first",
       [](Deployment& d) {
         d.Server = "http://x";
         d.Token = "bad";
       },
       kHttpsMessage},
      {"version", [](Deployment& d) { d.Version = 2; }, kTokenMessage},
      {"upper-case token", [](Deployment& d) { d.Token = "kvp_" + std::string(48, 'A'); }, kTokenMessage},
      {"47 digits", [](Deployment& d) { d.Token = "kvp_" + std::string(47, 'a'); }, kTokenMessage},
      {"49 digits", [](Deployment& d) { d.Token = "kvp_" + std::string(49, 'a'); }, kTokenMessage},
      {"group of 61", [](Deployment& d) { d.Group = std::string(61, 'g'); }, kGroupMessage},
      {"group of 60", [](Deployment& d) { d.Group = std::string(60, 'g'); }, ""},
      {"group starting with -", [](Deployment& d) { d.Group = "-team"; }, kGroupMessage},
      {"group with <", [](Deployment& d) { d.Group = "a<b"; }, kGroupMessage},
      {"white-space group", [](Deployment& d) { d.Group = " \n "; }, ""},
  };
  for (const Case& c : cases) {
    Deployment d = validRecord();
    c.change(d);
    EXPECT_EQ(validate(d).message(), c.error) << c.name;
  }
}

TEST(Validate, ChecksTheProfile) {
  struct Case {
    const char* name;
    void (*change)(DeploymentImage&);
    bool valid;
  };
  // The display name is limited in bytes, unlike the group: "n" plus 40 two-byte letters is 41
  // characters but 1 + 80 = 81 bytes, one too many. The NUL case passes an explicit length, since
  // the string would otherwise end at "a". A profile's group is not tidied as the record's is, so
  // " Sales" is refused.
  const Case cases[] = {
      {"as given", [](DeploymentImage&) {}, true},
      {"empty display name", [](DeploymentImage& p) { p.DisplayName.clear(); }, true},
      {"80 bytes", [](DeploymentImage& p) { p.DisplayName = std::string(80, 'n'); }, true},
      {"81 bytes in 41 characters",
       [](DeploymentImage& p) {
         p.DisplayName = "n";
         for (int i = 0; i < 40; ++i) p.DisplayName += "\xC3\xB1";
       },
       false},
      {"display name with >", [](DeploymentImage& p) { p.DisplayName = "a>b"; }, false},
      {"display name with NUL", [](DeploymentImage& p) { p.DisplayName = std::string("a\0b", 3); }, false},
      {"version 2", [](DeploymentImage& p) { p.Version = 2; }, false},
      {"bad deployment id", [](DeploymentImage& p) { p.DeploymentID = "dpl_x"; }, false},
      {"bad workspace id", [](DeploymentImage& p) { p.WorkspaceID = "WS_12345678"; }, false},
      {"group not normalised", [](DeploymentImage& p) { p.Group = " Sales"; }, false},
      {"good group", [](DeploymentImage& p) { p.Group = "Sales"; }, true},
  };
  for (const Case& c : cases) {
    // Record and profile are built afresh for every case, so no change carries over to the next.
    Deployment d = validRecord();
    DeploymentImage p;
    p.Version = 1;
    p.DeploymentID = kDeploymentId;
    p.WorkspaceID = "ws_12345678";
    p.DisplayName = "Oficina";
    c.change(p);
    d.Profile = p;
    // Every fault inside the profile gives the same message, so the case name is what identifies a
    // failing row.
    EXPECT_EQ(validate(d).message(), c.valid ? "" : kProfileMessage) << c.name;
  }
}

struct Parsed {
  Status error;
  Deployment record;
  bool provided = false;
};

// Gathers the status and both outputs of parseProvision in one value. The record means something
// only when there is no error and provided is true.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  p.error = parseProvision(args, &p.record, &p.provided);
  return p;
}

TEST(ParseProvision, ReadsOptionsInEveryForm) {
  // One call mixes single and double dashes, values after "=" and values in the next argument, and
  // ends with "--", which closes the options. The stray spaces around the server, token and group
  // must be gone from the result.
  const Parsed p = parse({"-server", " https://kv.example:8443/ ", "--token=" + kToken + " ", "--group", "  My  Team ",
                          "-host-only=1", "--"});
  ASSERT_TRUE(p.error.ok()) << p.error.message();
  EXPECT_TRUE(p.provided);
  EXPECT_EQ(p.record.Version, 1);
  EXPECT_EQ(p.record.Server, "https://kv.example:8443");
  EXPECT_EQ(p.record.Token, kToken);
  EXPECT_EQ(p.record.Group, "My Team");
  EXPECT_TRUE(p.record.HostOnly);
  EXPECT_FALSE(p.record.Profile.has_value());

  // When an option is repeated the last value wins. The earlier token "x" would fail validation,
  // so the success shows that checking waits until all options are read.
  const Parsed last = parse({"--token", "x", "--token", kToken, "--host-only", "1", "--host-only", " 0 "});
  ASSERT_TRUE(last.error.ok()) << last.error.message();
  EXPECT_EQ(last.record.Token, kToken);
  EXPECT_FALSE(last.record.HostOnly);
  // No server was given, so the default origin is filled in.
  EXPECT_EQ(last.record.Server, "https://app.kestrovane.com");
}

TEST(ParseProvision, WithoutTokenIsANoOp) {
  // A token that is blank after trimming counts as absent. The third case has a plain http server
  // and a host-only of 7, both refused when a token is present, so nothing else is validated
  // without one.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--token", " \t "}, {"--server", "http://not-checked", "--host-only", "7"}, {"--"}}) {
    const Parsed p = parse(args);
    EXPECT_TRUE(p.error.ok()) << p.error.message();
    EXPECT_FALSE(p.provided);
  }
}

TEST(ParseProvision, RefusesWhatDoesNotParse) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Unknown names, help requests, wrong case, three dashes, missing values and leftover words all
  // share one message. A lone "-" counts as a leftover word, and so does anything after "--".
  // Host-only takes exactly 0 or 1, so "01" fails although it is numerically one.
  const Case cases[] = {
      {{"--token"}, kArgumentsMessage},
      {{"--token=" + kToken, "--server"}, kArgumentsMessage},
      {{"-h"}, kArgumentsMessage},
      {{"--help"}, kArgumentsMessage},
      {{"--verbose", "1"}, kArgumentsMessage},
      {{"--Token", kToken}, kArgumentsMessage},
      {{"---token", kToken}, kArgumentsMessage},
      {{"-=x"}, kArgumentsMessage},
      {{"--token", kToken, "extra"}, kArgumentsMessage},
      {{"--token", kToken, "--", "extra"}, kArgumentsMessage},
      {{"--token", kToken, "-"}, kArgumentsMessage},
      {{"provision", "--token", kToken}, kArgumentsMessage},
      {{"--token", kToken, "--host-only", "yes"}, "host-only must be 0 or 1"},
      {{"--token", kToken, "--host-only", "01"}, "host-only must be 0 or 1"},
      {{"--token", kToken, "--server", "http://kv.example"}, kHttpsMessage},
      {{"--token", kToken, "--server", "kv.example"}, kOriginMessage},
      {{"--token", "kvp_123"}, kTokenMessage},
      {{"--token", kToken, "--group", "#tag"}, kGroupMessage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.args).error.message(), c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(ParseProvision, DecodesTheProfileInBothBase64Forms) {
  // A run of "?" (0x3F) always yields "_" in the URL-safe alphabet; a length
  // that is not a multiple of three forces padding.
  std::string name = "x\x3F\x3F\x3F\x3F\x3F>";
  while (profileJson("", name).size() % 3 == 0) name += "a";
  const std::string urlSafeJson = profileJson("", name);
  const std::string padded = base64::encode(urlSafeJson, base64::Alphabet::UrlSafe);
  const std::string unpadded = base64::encode(urlSafeJson, base64::Alphabet::UrlSafe, base64::Padding::None);
  // Guards the test's own input: without these two properties the URL-safe cases below would pass
  // without testing the alphabet or the padding.
  ASSERT_NE(padded.find_first_of("-_"), std::string::npos);
  ASSERT_EQ(padded.back(), '=');
  std::string wrapped = base64::encode(profileJson());
  // Breaks the text once with CR LF and once with a bare LF. The second position counts the two
  // characters already inserted.
  wrapped.insert(20, "\r\n");
  wrapped.insert(50, "\n");

  struct Case {
    const char* name;
    std::string profile;
    std::string error;
  };
  // The message tells how far decoding got: the base64 message means the text was not decoded, the
  // profile message that it was but the content was refused. URL-safe text is thus accepted
  // without padding and refused with it. Unknown keys are refused, though a known key may differ
  // in case. Text after the JSON value is ignored here, while decodeDeployment refuses it.
  const Case cases[] = {
      {"standard", base64::encode(profileJson()), ""},
      {"standard with line breaks", wrapped, ""},
      {"url-safe unpadded", unpadded, kProfileMessage},  // decodes; the name holds ">"
      {"url-safe padded", padded, kBase64Message},
      {"not base64", "%%%", kBase64Message},
      {"extra key", base64::encode(profileJson(R"(,"color":"red")")), kProfileMessage},
      {"key in other case", base64::encode(profileJson(R"(,"DisplayName":"Otra")")), ""},
      {"fractional version", base64::encode(R"({"version":1.5})"), kProfileMessage},
      {"string version", base64::encode(R"({"version":"1"})"), kProfileMessage},
      {"not JSON", base64::encode("hello"), kProfileMessage},
      {"array", base64::encode("[]"), kProfileMessage},
      {"text after the value", base64::encode(profileJson() + " trailing"), ""},
  };
  for (const Case& c : cases) {
    const Parsed p = parse({"--token", kToken, "--profile", c.profile});
    EXPECT_EQ(p.error.message(), c.error) << c.name;
  }
  // The unpadded URL-safe form again, now with acceptable content, so the decoded fields can be
  // checked as well.
  const Parsed ok = parse({"--token", kToken, "--profile",
                           base64::encode(profileJson(R"(,"group":"Ventas","hostOnly":true)"),
                                          base64::Alphabet::UrlSafe, base64::Padding::None)});
  ASSERT_TRUE(ok.error.ok()) << ok.error.message();
  ASSERT_TRUE(ok.record.Profile.has_value());
  EXPECT_EQ(ok.record.Profile->WorkspaceID, "ws_Abc-123_xyz");
  EXPECT_EQ(ok.record.Profile->DisplayName, "Oficina Central");
  EXPECT_EQ(ok.record.Profile->Group, "Ventas");
  EXPECT_TRUE(ok.record.Profile->HostOnly);
}

TEST(DeploymentJson, WritesFieldOrderAndReadsLeniently) {
  Deployment r = validRecord();
  r.Server = "https://kv.example";
  // An empty group and an absent profile are left out, while hostOnly is written even when false.
  EXPECT_EQ(encodeDeployment(r),
            R"({"version":1,"server":"https://kv.example","token":")" + kToken + R"(","hostOnly":false})");
  r.Group = "R&D <1>";
  r.HostOnly = true;
  // The values follow the declaration order of the fields; the empty string is the group, which
  // the profile's JSON leaves out too. The name ends in U+2028, a line separator.
  r.Profile = DeploymentImage{1, kDeploymentId, "ws_12345678", "Se\xC3\xB1or \xE2\x80\xA8", "", false};
  const std::string encoded = encodeDeployment(r);
  EXPECT_EQ(encoded,
            R"({"version":1,"server":"https://kv.example","token":")" + kToken +
                R"(","group":"R\u0026D \u003c1\u003e","hostOnly":true,"profile":{"version":1,"deploymentId":")" +
                kDeploymentId +
                R"(","workspaceId":"ws_12345678","displayName":"Se)"
                "\xC3\xB1"
                R"(or \u2028","hostOnly":false}})");

  Deployment back;
  ASSERT_TRUE(decodeDeployment(encoded, &back).ok());
  // Comparing the encoded text again checks every written field at once, including those inside
  // the profile.
  EXPECT_EQ(encodeDeployment(back), encoded);

  // Decoding does not validate: "s" is no origin but is stored as it stands. The variable still
  // holds the earlier profile, so this also shows that null leaves none behind.
  ASSERT_TRUE(decodeDeployment(R"({"VERSION":1,"Server":"s","extra":[1,{}],"profile":null})", &back).ok());
  EXPECT_EQ(back.Version, 1);
  EXPECT_EQ(back.Server, "s");
  EXPECT_FALSE(back.Profile.has_value());
  // The type must match, as a quoted number is not converted. The next line shows that text after
  // the object is an error.
  EXPECT_FALSE(decodeDeployment(R"({"version":"1"})", &back).ok());
  EXPECT_FALSE(decodeDeployment(R"({"version":1} x)", &back).ok());
  EXPECT_FALSE(decodeDeployment("{", &back).ok());
  EXPECT_FALSE(decodeDeployment("{", &back).message().empty());
}

}  // namespace
}  // namespace kv::agent
