/*
 * Runs the whole input program in process, with pipes as its standard streams and the native layer
 * replaced by a double. Arguments select a one-shot query, a direct run, or an automation run
 * limited by applications, actions and a budget; a run then reads one JSON event per line and
 * answers each performed one with an ok line. The tests compare the exit status, both output
 * streams, the unread input and the native call log. They pin down which failures print a message
 * and which end silently, and that held keys and buttons are released when a run ends.
 */
#include "input/program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/build_info.h"
#include "input/line_reader.h"
#include "input/native/native_double.h"

namespace kv::input {
namespace {

namespace nd = native_double;

// Runs the program with `input` waiting in its standard input (then closed)
// and collects what it writes.
struct Outcome {
  // Neither 0 nor 1, the two statuses the tests expect, so an unset value cannot pass for a
  // result.
  int status = -1;
  std::string out;
  std::string err;
  std::string unread;  // what was left in standard input
};

// Stops at end of file, on an error, or when a non-blocking pipe is empty. The loop is bounded
// too: 1024 reads of 4096 bytes are at most 4 MiB.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (int i = 0; i < 1024; ++i) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// Everything happens on one thread, so the order matters. The input is written and its write end
// closed before the run, which lets the program reach end of input. The output is read after the
// run returns, so a test's output must fit in the pipe as well.
Outcome runWith(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  EXPECT_LE(input.size(), 60000u);  // fits the pipe, so writing never blocks
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  Outcome r;
  // The program gets the read end of the input pipe and the write ends of the other two. Those
  // write ends must be closed before draining, or drain would wait for an end of file that never
  // comes.
  r.status = runInput(args, ProgramIo{in[0], out[1], err[1]});
  ::close(out[1]);
  ::close(err[1]);
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  ::fcntl(in[0], F_SETFL, O_NONBLOCK);
  // Whatever the program did not consume is still in the pipe; an empty result means that it read
  // everything.
  r.unread = drain(in[0]);
  ::close(in[0]);
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

// Left, top, width and height. With these four arguments alone the program runs without
// application, action or budget limits.
const std::vector<std::string> kDirect{"0", "0", "1920", "1080"};

// The eight-argument form: applications and actions are comma-separated lists, and the budget is
// text so that tests can pass malformed numbers.
std::vector<std::string> automation(const std::string& apps, const std::string& actions, const std::string& budget) {
  return {"0", "0", "1920", "1080", "--automation", apps, actions, budget};
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Text calls are not counted, so a test that must rule out typing has to look for them separately.
// Queries about the pointer target do not count either.
int postedEvents() {
  int n = 0;
  for (const auto& c : nd::calls()) n += c.fn == nd::Fn::Mouse || c.fn == nd::Fn::Key || c.fn == nd::Fn::Scroll;
  return n;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { nd::reset(); }
  void TearDown() override { nd::reset(); }
};

TEST_F(ProgramTest, SingleArgumentForms) {
  Outcome r = runWith({"--portal-setup"}, "");
  // The one case here with a non-zero status; even invalid arguments and refused input end with 0.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "portal setup failed: portal setup is only used on Linux\n");
  EXPECT_EQ(r.out, "");

  r = runWith({"--build-info"}, "");
  EXPECT_EQ(r.status, 0);
  // The output is compared as text, so the order of the JSON keys matters too. The expected values
  // hold for an amd64 Linux build.
  EXPECT_TRUE(r.out.starts_with(std::string(R"({"arch":"amd64",")") + buildToolchain + "\":\"")) << r.out;
  EXPECT_NE(r.out.find(R"(","platform":"linux","product":"kestrovane-input","sourceSha256":")"), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\"}\n"));

  r = runWith({"--probe"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(R"({"inputPermission":true,"platform":"linux","screenCaptureKit":true)"));

  r = runWith({"--request-screen"}, "");
  EXPECT_NE(r.out.find(R"("requested":true)"), std::string::npos);
}

// Reported cases are an argument count that fits no form, or a single argument that is not a known
// option. Option names are case-sensitive, so "--PROBE" is unknown.
TEST_F(ProgramTest, WrongArgumentCountsAreInvalidArguments) {
  const std::vector<std::vector<std::string>> cases{
      {},
      {"--nope"},
      {"--PROBE"},
      {"--build-info", "x"},
      {"0", "0", "1"},
      {"0", "0", "1", "1", "x"},
      {"0", "0", "1", "1", "--automation", "*", "move"},
      {"0", "0", "1", "1", "--automation", "*", "move", "1", "x"},
  };
  for (const auto& args : cases) {
    const Outcome r = runWith(args, R"({"type":"move"})"
                                    "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "invalid arguments\n") << args.size();
    EXPECT_EQ(r.out, "");
  }
}

// Here the count fits a form but a value does not, and the run ends without any message. The
// limits are tight: 100001 and a budget of 201 are refused, while the next test accepts 100000 and
// 200. Numbers must fill the whole argument, so a space before or after is refused, and 1e400 is
// too large for a double.
TEST_F(ProgramTest, BadRunParametersEndSilentlyWithoutReadingInput) {
  const std::vector<std::vector<std::string>> cases{
      {"0", "0", "0", "1080"},         {"0", "0", "1920", "-1"},
      {"100001", "0", "1920", "1080"}, {"0", "0", "1920", "nan"},
      {"0", "0", "1920", "inf"},       {"0", "0", "1920", "1e400"},
      {"0", "0", "1920", " 1080"},     {"0", "0", "1920", "1080 "},
      {"0", "0", "1920", ""},          {"0", "0", "1920", "1080", "--Automation", "*", "move", "5"},
      automation("*", "move", "0"),    automation("*", "move", "201"),
      automation("*", "move", "ten"),  automation("*", "move", "+-1"),
      automation("*", "move", "1.0"),
  };
  const std::string input = R"({"type":"move"})"
                            "\n";
  for (const auto& args : cases) {
    const Outcome r = runWith(args, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "") << args[3] << " " << args.back();
    // The whole input is still waiting, so the arguments were judged before the first read.
    EXPECT_EQ(r.unread, input) << args[3] << " " << args.back();
    EXPECT_TRUE(nd::calls().empty());
  }
}

TEST_F(ProgramTest, AcceptedNumberForms) {
  // The automation cases need both answers to pass the policy; the direct case runs without them.
  nd::answers().foreground = "app";
  nd::answers().target = [](double, double) { return std::optional<std::string>("app"); };
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-100000", "+1.5e2", "0x1p4", "100000"},
           automation("app", "move", "200"),
           automation("app", "move", "+1"),
       }) {
    const Outcome r = runWith(args, R"({"type":"move"})"
                                    "\n");
    EXPECT_EQ(r.out, "{\"ok\":true}\n") << args[0] << " " << args.back();
  }
  // Drops the calls logged by the loop, and the answers with them, so the direct run below starts
  // with neither.
  nd::reset();
  runWith({"-100000", "+1.5e2", "0x1p4", "100000"}, R"({"type":"move","x":1,"y":1})"
                                                    "\n");
  ASSERT_EQ(nd::calls().size(), 1u);
  // "0x1p4" is a width of 16, so x = 1 maps to the left edge plus 15. The top "+1.5e2" is 150, and
  // the height of 100000 adds 99999.
  EXPECT_EQ(nd::calls()[0].x, -100000 + 15);
  EXPECT_EQ(nd::calls()[0].y, 150 + 99999);
}

// A direct run takes keyDown, down and move but refuses click, the fourth line. The valid move
// after it is not performed.
TEST_F(ProgramTest, RefusedLineEndsTheRunAfterReleasingWhatIsHeld) {
  const Outcome r = runWith(kDirect, R"({"type":"keyDown","code":"ShiftLeft"})"
                                     "\n"
                                     R"({"type":"down","button":1})"
                                     "\n"
                                     R"({"type":"move","x":0.5,"y":0.5})"
                                     "\n"
                                     R"({"type":"click"})"
                                     "\n"
                                     R"({"type":"move"})"
                                     "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, repeat("{\"ok\":true}\n", 3));
  EXPECT_EQ(r.err, "input rejected\n");
  const auto& calls = nd::calls();
  ASSERT_EQ(calls.size(), 5u);  // three events, then the two releases
  EXPECT_EQ(calls[3].fn, nd::Fn::Key);
  // The key is released before the button, each with the code it was pressed with.
  EXPECT_EQ(calls[3].code, 56);
  EXPECT_FALSE(calls[3].down);
  EXPECT_EQ(calls[4].kind, 2);
  EXPECT_EQ(calls[4].button, 1);
}

TEST_F(ProgramTest, EndOfInputReleasesAHeldKey) {
  const Outcome r = runWith(kDirect, R"({"type":"keyDown","code":"KeyA"})");  // no final line feed
  // An unterminated last line still counts as a line when the input ends, provided that it is
  // short enough.
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(r.err, "");
  const auto& calls = nd::calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].down);
  EXPECT_FALSE(calls[1].down);
  // KeyA has the native code 0, so a held key with code 0 must not be mistaken for no key.
  EXPECT_EQ(calls[1].code, 0);
}

TEST_F(ProgramTest, NativeFailureIsReportedWithoutDetail) {
  nd::answers().trusted = false;
  const Outcome r = runWith(kDirect, R"({"type":"keyDown","code":"KeyA"})"
                                     "\n"
                                     R"({"type":"move"})"
                                     "\n");
  EXPECT_EQ(r.out, "");
  // The first failing event ends the run: the move after it gets no answer, and the message does
  // not say which event failed.
  EXPECT_EQ(r.err, "native input unavailable\n");
}

TEST_F(ProgramTest, LinesUpTo8191BytesAreReadAndLongerOnesEndTheRunSilently) {
  // Padded with white space to an exact length.
  const auto padded = [](const std::string& json, std::size_t size) {
    // Puts the spaces before the closing brace, so the line stays valid JSON. `size` must be at
    // least the length of `json`, because the unsigned subtraction would wrap.
    return json.substr(0, json.size() - 1) + std::string(size - json.size(), ' ') + "}";
  };
  const std::string fits = padded(R"({"type":"keyDown","code":"KeyA"})", 8191);
  // A carriage return counts towards the limit until it is dropped.
  const std::string fitsWithCr = padded(R"({"type":"move"})", 8190) + "\r";
  const std::string tooLong = padded(R"({"type":"move"})", 8192);
  // Lengths without the line feed are 8191, 8190 plus a carriage return, and 8192. The third ends
  // the run, so the short move after it is not answered.
  const Outcome r = runWith(kDirect, fits + "\n" + fitsWithCr + "\n" + tooLong + "\n" +
                                         R"({"type":"move"})"
                                         "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, repeat("{\"ok\":true}\n", 2));
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(nd::calls().size(), 3u);  // key, move, then the release at the end
  EXPECT_FALSE(nd::calls()[2].down);

  nd::reset();
  // 8191 bytes of JSON and the carriage return make 8192, one too many, although the JSON alone
  // would fit.
  const Outcome crTooLong = runWith(kDirect, padded(R"({"type":"move"})", 8191) + "\r\n");
  EXPECT_EQ(crTooLong.out + crTooLong.err, "");
  EXPECT_TRUE(nd::calls().empty());
}

TEST_F(ProgramTest, LineOf8192BytesWithoutLineFeedAtTheEndIsTooLong) {
  const std::string head = R"({"type":"move")";
  // The head, the spaces and the brace add up to exactly 8192 bytes. Reaching the end of input
  // does not excuse the length, so the line is dropped without a message.
  const Outcome r = runWith(kDirect, head + std::string(8192 - head.size() - 1, ' ') + "}");
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(nd::calls().empty());
}

TEST_F(ProgramTest, BudgetCountsPerformedEventsAndTheNextLineEndsTheRun) {
  nd::answers().foreground = "app";
  nd::answers().target = [](double, double) { return std::optional<std::string>("app"); };
  const std::string line = R"({"type":"move","x":0.5,"y":0.5})"
                           "\n";
  // With a budget of 2 the two moves use it up. The third line is of an unknown type and would
  // cause "input rejected" if it were decoded, so the empty error stream shows that the budget is
  // checked first.
  const Outcome r = runWith(automation("app", "move", "2"), line + line +
                                                                R"({"type":"bad"})"
                                                                "\n" +
                                                                line);
  EXPECT_EQ(r.out, repeat("{\"ok\":true}\n", 2));
  EXPECT_EQ(r.err, "");  // the third line is read but never looked at
  EXPECT_EQ(postedEvents(), 2);
}

TEST_F(ProgramTest, AutomationRefusalsComeBeforeAnythingIsPosted) {
  // On the 1920-wide target, 0.1 maps to about 192, inside "app", and 0.9 to about 1727, inside
  // "other".
  nd::answers().target = [](double x, double) { return std::optional<std::string>(x < 900 ? "app" : "other"); };
  struct Case {
    const char* foreground;
    const char* line;
    const char* err;
  };
  const Case cases[] = {
      {nullptr, R"({"type":"type","text":"hi"})", "application outside automation policy\n"},
      {"other", R"({"type":"key","code":"Enter"})", "application outside automation policy\n"},
      {"app", R"({"type":"move","x":0.9})", "pointer target outside automation policy\n"},
      {"app", R"({"type":"drag","x":0.1,"x2":0.9})", "pointer target outside automation policy\n"},
      {"app", R"({"type":"click","x":0.9,"count":2})", "pointer target outside automation policy\n"},
      {"app", R"({"type":"key","code":"KeyA"})", "input rejected\n"},
      {"app", R"({"type":"key","code":"Space","modifiers":["meta"]})", "input rejected\n"},
      {"app", R"({"type":"type","text":"Terminal\u001b"})", "input rejected\n"},
  };
  for (const Case& c : cases) {
    // Clears the log but keeps the target answer, which all the cases share.
    nd::calls().clear();
    if (c.foreground) {
      nd::answers().foreground = c.foreground;
    } else {
      // The double keeps its answers between cases, so a missing application has to be set back
      // explicitly.
      nd::answers().foreground.reset();
    }
    // All the actions used are listed and the budget is not reached, so neither explains a
    // refusal. The last three cases are turned down for their content: a plain letter key, a
    // shortcut, and text with a control character.
    const Outcome r = runWith(automation("app", "move,drag,click,type,key,hotkey", "5"), std::string(c.line) + "\n");
    EXPECT_EQ(r.err, c.err) << c.line;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(postedEvents(), 0) << c.line;
    // postedEvents leaves text out, so typed text is ruled out here.
    for (const auto& call : nd::calls()) EXPECT_NE(call.fn, nd::Fn::Text);
  }
}

TEST_F(ProgramTest, StarAllowsAnyIdentifiedApplication) {
  nd::answers().foreground = "anything";
  // The trailing comma in the action list is accepted. No target answer is set, because typing has
  // no pointer position to check.
  const Outcome r = runWith(automation("*", "type,", "1"), R"({"type":"type","text":"hi"})"
                                                           "\n");
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kv::input
