#include "agent/agent_definition.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace kv::agent {
namespace {

using testing::TempFolder;
using testing::writeFile;

// Quotes, tabs and line ends become numeric references, while valid multi-byte text passes
// unchanged. Each byte of an invalid sequence becomes its own U+FFFD: the overlong C0 AF gives two
// and the surrogate ED A0 80 gives three. U+FFFE and U+FFFF are well encoded but not allowed in
// XML, so each gives just one.
TEST(Escaped, ReplacesMarkupControlAndInvalidCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/Applications/Kestrovane.app", "/Applications/Kestrovane.app"},
      {"a\"b'c&d<e>f", "a&#34;b&#39;c&amp;d&lt;e&gt;f"},
      {"tab\tlf\ncr\r", "tab&#x9;lf&#xA;cr&#xD;"},
      {"sesi\xC3\xB3n \xE2\x82\xAC \xF0\x9F\x98\x80", "sesi\xC3\xB3n \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"bell\x07", "bell\xEF\xBF\xBD"},
      {"bad\xFFz", "bad\xEF\xBF\xBDz"},
      {"over\xC0\xAF", "over\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nonchar\xEF\xBF\xBE\xEF\xBF\xBF", "nonchar\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

// Compares the whole text, so a change in key order or any added white space fails too. The path
// holds an ampersand and spaces to show that it is escaped and stays a single argument.
TEST(DefinitionText, IsTheExactOneLineFile) {
  EXPECT_EQ(definitionText("/A & B.app/Contents/Resources/kestrovane-native/kestrovane-agent"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
            "<plist version=\"1.0\"><dict>"
            "<key>Label</key><string>com.orvantic.kestrovane.agent</string>"
            "<key>ProgramArguments</key><array>"
            "<string>/A &amp; B.app/Contents/Resources/kestrovane-native/kestrovane-agent</string>"
            "<string>--run</string></array>"
            "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/><key>AbandonProcessGroup</key><true/>"
            "<key>ThrottleInterval</key><integer>10</integer>"
            "<key>ProcessType</key><string>Background</string>"
            "<key>StandardOutPath</key><string>/dev/null</string>"
            "<key>StandardErrorPath</key><string>/dev/null</string>"
            "</dict></plist>");
}

// The raw path holds an ampersand and the argument list below holds its escaped form, so a match
// needs the XML text decoded before the comparison.
const std::string kAgent = "/Apps/K & Co.app/Contents/Resources/kestrovane-native/kestrovane-agent";
const std::string kLabel = "<key>Label</key><string>com.orvantic.kestrovane.agent</string>";
const std::string kArgs =
    "<key>ProgramArguments</key><array><string>/Apps/K &amp; Co.app/Contents/"
    "Resources/kestrovane-native/kestrovane-agent</string><string>--run</string></array>";

// Leaves out the DOCTYPE that the written definition has, so the accepted cases also show that it
// is not required.
std::string plist(const std::string& dict) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + dict + "</dict></plist>";
}

// Ownership depends on meaning, not on layout: key order, unknown keys, white space between
// elements, comments, CDATA and namespace prefixes make no difference. White space or other case
// inside a key or the label does count. A repeated key is refused even when both values agree or
// the key is unknown. The malformed case is cut at 120 characters, which is after the complete
// label and inside the first key of the arguments, so a correct label alone is not enough.
TEST(OwnsAgent, DecidesByLabelArgumentsAndProgram) {
  struct Case {
    const char* name;
    std::string content;
    bool owned;
  };
  const Case cases[] = {
      {"as written", definitionText(kAgent), true},
      {"reordered keys", plist(kArgs + kLabel), true},
      {"extra keys", plist("<key>Foo</key><array><dict/></array>" + kLabel + "<key>KeepAlive</key><false/>" + kArgs),
       true},
      {"white space between elements",
       "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n  <dict>\n    <key>Label</key>\n    "
       "<string>com.orvantic.kestrovane.agent</string>\n    <key>ProgramArguments</key>\n    <array>\n"
       "      <string>" +
           escaped(kAgent) + "</string>\n      <string>--run</string>\n    </array>\n  </dict>\n</plist>\n",
       true},
      {"matching Program key", plist(kLabel + "<key>Program</key><string>" + escaped(kAgent) + "</string>" + kArgs),
       true},
      {"CDATA and comments inside strings",
       plist("<key>Label</key><string>com.orvantic.<!-- x --><![CDATA[kestrovane]]>.agent</string>" + kArgs), true},
      {"namespaced elements", "<p:plist xmlns:p=\"urn:x\"><p:dict>" + kLabel + kArgs + "</p:dict></p:plist>", true},
      {"repeated key", plist(kLabel + kArgs + kLabel), false},
      {"repeated unknown key", plist(kLabel + kArgs + "<key>X</key><true/><key>X</key><true/>"), false},
      {"third argument",
       plist(kLabel + "<key>ProgramArguments</key><array><string>" + escaped(kAgent) +
             "</string><string>--run</string><string>--x</string></array>"),
       false},
      {"other Program", plist(kLabel + "<key>Program</key><string>/other/kestrovane-agent</string>" + kArgs), false},
      {"Program not a string", plist(kLabel + "<key>Program</key><data>eA==</data>" + kArgs), false},
      {"other agent path", definitionText("/Other.app/Contents/Resources/kestrovane-native/kestrovane-agent"), false},
      {"other label", plist("<key>Label</key><string>com.orvantic.kestrovane.agent2</string>" + kArgs), false},
      {"label with white space", plist("<key>Label</key><string> com.orvantic.kestrovane.agent</string>" + kArgs),
       false},
      {"key with white space", plist("<key>Label </key><string>com.orvantic.kestrovane.agent</string>" + kArgs), false},
      {"key in other case", plist("<key>label</key><string>com.orvantic.kestrovane.agent</string>" + kArgs), false},
      {"no label", plist(kArgs), false},
      {"no arguments", plist(kLabel), false},
      {"odd number of children", plist(kLabel + kArgs + "<key>Orphan</key>"), false},
      {"value where a key belongs", plist("<string>Label</string><string>x</string>" + kLabel + kArgs), false},
      {"arguments not strings",
       plist(kLabel + "<key>ProgramArguments</key><array><string>" + escaped(kAgent) +
             "</string><data>--run</data></array>"),
       false},
      {"root not plist", "<dict>" + kLabel + kArgs + "</dict>", false},
      {"malformed XML", plist(kLabel + kArgs).substr(0, 120), false},
      {"mismatched tags", plist(kLabel + kArgs + "<key>A</string>"), false},
      {"empty file", "", false},
      {"not XML", std::string(1000, '\xff'), false},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    const std::string path = folder / "definition.plist";
    writeFile(path, c.content);
    // The cases share one path, so the name is what tells which of them failed.
    EXPECT_EQ(ownsAgent(path, kAgent), c.owned) << c.name;
  }
}

TEST(OwnsAgent, RefusesLinksOversizedFilesAndNonFiles) {
  TempFolder folder;
  const std::string good = folder / "good.plist";
  writeFile(good, definitionText(kAgent));
  ASSERT_TRUE(ownsAgent(good, kAgent));

  const std::string link = folder / "link.plist";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ownsAgent(link, kAgent));

  // Padding inside the file keeps it a valid definition: only the size decides.
  const std::string text = definitionText(kAgent);
  const std::string atLimit = folder / "at-limit.plist";
  writeFile(atLimit, text + std::string(kDefinitionSizeMax - text.size(), ' '));
  EXPECT_TRUE(ownsAgent(atLimit, kAgent));
  const std::string overLimit = folder / "over-limit.plist";
  writeFile(overLimit, text + std::string(kDefinitionSizeMax + 1 - text.size(), ' '));
  EXPECT_FALSE(ownsAgent(overLimit, kAgent));

  EXPECT_FALSE(ownsAgent(folder.path(), kAgent));
  const std::string fifo = folder / "fifo.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ownsAgent(fifo, kAgent));  // and does not block
  EXPECT_FALSE(ownsAgent(folder / "missing.plist", kAgent));
}

// A reader that recursed once per level could run out of stack here. The nesting is the value of
// an unknown key and the arguments follow it, so the reader must get through all of it and carry
// on to find the file owned.
TEST(OwnsAgent, SurvivesDeeplyNestedDocuments) {
  TempFolder folder;
  const std::string path = folder / "deep.plist";
  const int depth = 9000;  // 63,000 bytes of elements, inside the size limit
  std::string deep = "<plist><dict>" + kLabel + "<key>X</key>";
  for (int i = 0; i < depth; ++i) deep += "<a>";
  for (int i = 0; i < depth; ++i) deep += "</a>";
  writeFile(path, deep + kArgs + "</dict></plist>");
  EXPECT_TRUE(ownsAgent(path, kAgent));
}

TEST(ValidateAgentInstall, AllowsNothingOrOwnDefinitionOnly) {
  TempFolder folder;
  const std::string path = folder / "definition.plist";
  // No file exists yet, which counts as free to install.
  EXPECT_TRUE(validateAgentInstall(path, kAgent).ok());
  writeFile(path, definitionText(kAgent));
  EXPECT_TRUE(validateAgentInstall(path, kAgent).ok());
  // The label is the agent's own and only the program path differs, which is what the message
  // about another location reports.
  writeFile(path, definitionText("/elsewhere/kestrovane-agent"));
  EXPECT_EQ(validateAgentInstall(path, kAgent).message(),
            "agent installed at another location; remove that installation first");
  // A status failure other than "does not exist" is passed up unchanged.
  writeFile(folder / "file", "x");
  // The parent of this path is a regular file, so lstat fails with "not a directory" rather than
  // with the missing-file error that would allow the installation.
  EXPECT_EQ(validateAgentInstall(folder / "file/definition.plist", kAgent).message(),
            "lstat " + folder.path() + "/file/definition.plist: not a directory");
}

}  // namespace
}  // namespace kv::agent
