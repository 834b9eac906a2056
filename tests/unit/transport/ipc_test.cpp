/*
 * Feeds raw bytes to the IPC reader the way a peer process would, through a real pipe, and checks
 * which commands are accepted and with what error the others fail. Input owns the pipe and its
 * writing thread. readOne wraps it for tests that need a single command, while tests about what
 * follows a command keep one Input and read from it repeatedly. The last test goes the other way
 * and compares serialised messages with their exact text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "common/base64.h"
#include "transport/ipc_input.h"
#include "transport/ipc_message.h"

namespace kv::transport {
namespace {

// A pipe fed from a thread, read through a BufferedReader.
class Input {
 public:
  explicit Input(std::string bytes) {
    EXPECT_EQ(::pipe(fds_), 0);
    // Writing needs its own thread: a pipe holds a limited amount, so a large input written from
    // the constructor would block before anyone reads. The thread captures this for fds_, so the
    // object must stay in place while it runs.
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      std::size_t done = 0;
      // A write may take only part of the bytes, so the loop goes on from done. Empty input skips
      // it, and the reader meets the end of the stream at once.
      while (done < bytes.size()) {
        ssize_t n = ::write(fds_[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds_[1]);
    });
    reader_.emplace(fds_[0]);
  }
  ~Input() {
    ::close(fds_[0]);  // unblocks a writer left with unread bytes
    // The thread uses fds_, so it must end before the members go; destroying a thread that is
    // still joinable would also terminate the process.
    writer_.join();
  }
  BufferedReader& reader() { return *reader_; }

 private:
  int fds_[2];
  std::thread writer_;
  // Optional because the reader needs a descriptor that exists only after pipe() has run in the
  // constructor body.
  std::optional<BufferedReader> reader_;
};

struct Read {
  Error err;
  IpcCommand cmd;
};

Read readOne(const std::string& input, bool binary, bool host) {
  Input in(input);
  Read r;
  r.err = readIPC(in.reader(), binary, host, &r.cmd);
  return r;
}

// The payload is always base64 inside the JSON. extra lands before the closing brace, so it must
// bring its own leading comma.
std::string dataLine(std::size_t payloadBytes, const char* kind = "data", const char* extra = "") {
  return std::string("{\"kind\":\"") + kind + "\",\"id\":1,\"data\":\"" +
         base64::encode(std::string(payloadBytes, 'p')) + "\"" + extra + "}\n";
}

// Size limits show two different errors because the encoded length can rule a payload out before
// its decoded size does. 4,099 bytes need 1,367 groups of four, 5,468 characters, over the 5,464
// that 4,096 bytes take; 4,097 fits that length and fails only once decoded.
TEST(ReadIPC, Outcomes) {
  // 2^53 - 1, the last value up to which a double holds every integer exactly; the table also
  // tries the next one, which is refused.
  const std::string maxId = "9007199254740991";
  struct Case {
    std::string input;
    bool binary, host;
    const char* error;  // nullptr: accepted
    std::size_t payload = 0;
  } cases[] = {
      // base64 payload limits: 4096 bytes is 5,464 characters, as are 4097 and 4098
      {dataLine(4096), false, false, nullptr, 4096},
      {dataLine(4097), false, false, "invalid IPC payload"},
      {dataLine(4098), false, false, "invalid IPC payload"},
      {dataLine(4099), false, false, "invalid IPC payload size"},
      {dataLine(131072, "video"), false, true, nullptr, 131072},
      {dataLine(131073, "video"), false, true, "invalid IPC payload"},
      // 131,074 bytes already need 174,768 characters, beyond the 174,764 of the limit
      {dataLine(131074, "video"), false, true, "invalid IPC payload size"},
      {dataLine(131075, "video"), false, true, "invalid IPC payload size"},
      {"{\"kind\":\"data\",\"data\":\"@@@@\"}\n", false, false, "invalid IPC payload"},
      {"{\"kind\":\"data\",\"data\":\"cA\"}\n", false, false, "invalid IPC payload"},  // unpadded
      {"{\"kind\":\"data\"}\n", false, false, nullptr, 0},
      {"{\"kind\":\"data\",\"data\":\"\"}\n", false, false, nullptr, 0},
      {"{\"Kind\":\"data\",\"DATA\":\"cHA=\"}\n", false, false, nullptr, 2},
      {"{\"kind\":\"data\",\"size\":3}\n", false, false, "invalid IPC command"},
      // a data command stays base64 in binary mode
      {dataLine(10), true, false, nullptr, 10},
      // commands that are not commands
      {"\n", false, false, "invalid IPC command"},
      {"null\n", false, false, "invalid IPC command"},
      {"{\"kind\":\"ping\"}\n", false, false, "invalid IPC command"},
      {"{\"kind\":\"data\"} x\n", false, false, "invalid IPC command"},
      {"{\"kind\":\"data\",\"id\":-1}\n", false, false, "invalid IPC command"},
      {"{\"kind\":\"data\",\"id\":1.5}\n", false, false, "invalid IPC command"},
      {"{\"kind\":5}\n", false, false, "invalid IPC command"},
      {"{\"kind\":\"data\",\"peerAlive\":\"yes\"}\n", false, false, "invalid IPC command"},
      {"[1]\n", false, false, "invalid IPC command"},
      // video role and size
      {dataLine(10, "video"), false, false, "invalid IPC video role"},
      {"{\"kind\":\"video\",\"id\":0,\"data\":\"cA==\"}\n", false, true, "invalid IPC video role"},
      {"{\"kind\":\"video\",\"size\":-5}\n", true, false, "invalid IPC video role"},  // role first
      {"{\"kind\":\"video\",\"id\":3,\"size\":5,\"data\":\"cA==\"}\n", false, true, "invalid IPC command"},
      {"{\"kind\":\"video\",\"id\":3,\"size\":131073}\n", true, true, "invalid IPC video size"},
      {"{\"kind\":\"video\",\"id\":3}\n", true, true, "invalid IPC video size"},
      {"{\"kind\":\"video\",\"id\":3,\"size\":-1}\n", true, true, "invalid IPC video size"},
      {"{\"kind\":\"video\",\"id\":3,\"size\":2,\"data\":\"cA==\"}\nxx", true, true, "invalid IPC video size"},
      {"{\"kind\":\"video\",\"id\":3,\"size\":4}\nab", true, true, "unexpected EOF"},
      // view leases
      {"{\"kind\":\"view-lease\",\"id\":" + maxId + "}\n", false, false, nullptr, 0},
      {"{\"kind\":\"view-lease\",\"id\":9007199254740992}\n", false, false, "invalid view lease IPC"},
      {"{\"kind\":\"view-lease\",\"id\":0}\n", false, false, "invalid view lease IPC"},
      {"{\"kind\":\"view-lease\"}\n", false, false, "invalid view lease IPC"},
      {"{\"kind\":\"view-lease\",\"id\":7,\"data\":\"\"}\n", false, false, nullptr, 0},
      {"{\"kind\":\"view-lease\",\"id\":7,\"data\":\"cA==\"}\n", false, false, "invalid view lease IPC"},
      {"{\"kind\":\"view-lease\",\"id\":7,\"size\":1}\n", true, true, "invalid view lease IPC"},
      // end of input
      {"", false, false, "End of file"},
      {"{\"kind\":\"data\"}", false, false, "End of file"},
  };
  for (const Case& c : cases) {
    Read r = readOne(c.input, c.binary, c.host);
    // Some inputs run to more than 170,000 characters, so a failure shows just the start.
    std::string shown = c.input.substr(0, 80);
    if (c.error == nullptr) {
      EXPECT_FALSE(r.err) << shown << ": " << r.err.message();
      EXPECT_EQ(r.cmd.payload().size(), c.payload) << shown;
    } else {
      EXPECT_EQ(r.err.message(), c.error) << shown;
    }
  }
}

TEST(ReadIPC, EndOfInputIsRecognisable) { EXPECT_TRUE(isEndOfStream(readOne("", false, false).err)); }

TEST(ReadIPC, BinaryVideoReadsExactlyItsPayloadAndTheNextLineFollows) {
  // The full 131,072 bytes allowed. The pattern repeats every 251 bytes, which divides no power of
  // two: offset 4096 holds 80, not 0, so a lost or repeated block shows. It also contains line
  // feeds, so the payload must be read by count and not by line.
  std::string payload(131072, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  Input in("{\"kind\":\"video\",\"id\":9,\"size\":131072}\n" + payload + "{\"kind\":\"view-lease\",\"id\":4}\n");
  IpcCommand cmd;
  ASSERT_FALSE(readIPC(in.reader(), true, true, &cmd));
  EXPECT_EQ(cmd.command.ID, 9u);
  EXPECT_EQ(cmd.payload(), payload);
  // No line feed separates the payload from this command, so one byte too many or too few above
  // would spoil it. The same cmd is reused, so old values must be overwritten.
  ASSERT_FALSE(readIPC(in.reader(), true, true, &cmd));
  EXPECT_EQ(cmd.command.Kind, "view-lease");
  EXPECT_EQ(cmd.command.ID, 4u);
}

TEST(ReadIPC, LineLimitsDependOnTheMode) {
  // A binary-mode line may be 8192 bytes with its line feed, not one more.
  std::string header = "{\"kind\":\"view-lease\",\"id\":1}";
  // Trailing spaces are valid JSON whitespace, so they lengthen the line without changing the
  // command: 28 characters of header, 8,163 spaces and the line feed make 8,192.
  std::string fits = header + std::string(8192 - header.size() - 1, ' ') + "\n";
  EXPECT_FALSE(readOne(fits, true, false).err);
  EXPECT_EQ(readOne(" " + fits, true, false).err.message(), "IPC header too large");
  // The same line is nothing in JSON-lines mode, whose limit is 1,572,864.
  EXPECT_FALSE(readOne(" " + fits, false, false).err);
  // 1,572,864 characters before the line feed, so one byte over the limit with it.
  std::string huge = header + std::string(1572864 - header.size(), ' ') + "\n";
  EXPECT_EQ(readOne(huge, false, false).err.message(), "IPC header too large");
}

// Length 1 is a bare line feed. Reading "next" afterwards proves that nothing beyond the first
// line was consumed, and that got is replaced, not appended to.
TEST(IpcLine, CountsTheLineFeedAndSpansBufferRefills) {
  for (std::size_t length :
       {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{8192}}) {
    std::string line(length - 1, 'x');
    line += '\n';
    Input in(line + "next\n");
    std::string got;
    ASSERT_FALSE(ipcLine(in.reader(), 8192, &got)) << length;
    EXPECT_EQ(got, line);
    ASSERT_FALSE(ipcLine(in.reader(), 8192, &got));
    EXPECT_EQ(got, "next\n");
  }
  // The line feed is byte 8,193, one past the limit that the longest line above just meets.
  Input in(std::string(8192, 'x') + "\n");
  std::string got;
  EXPECT_EQ(ipcLine(in.reader(), 8192, &got).message(), "IPC header too large");
}

TEST(Message, SerialisesInFieldOrderAndOmitsEmptyFields) {
  Message all;
  // The largest 64-bit unsigned value, which would be rounded if it passed through a double.
  all.ID = 18446744073709551615u;
  all.Kind = "trace";
  all.Data = "<&>";
  all.Size = -2;
  all.State = "connected";
  all.Transport = "relay";
  all.ViewLease = true;
  all.Candidates = 3;
  // A zero that was set is still written, unlike the field left unset in the messages below.
  all.RoundTripMs = 0.0;
  all.PeerAlive = true;
  all.Phase = "exchange";
  all.PhaseState = "failed";
  all.PhaseMs = 1234.567;
  all.Reason = "read-timeout";
  EXPECT_EQ(serializeMessage(all),
            "{\"id\":18446744073709551615,\"kind\":\"trace\",\"data\":\"\\u003c\\u0026\\u003e\",\"size\":-2,"
            "\"state\":\"connected\",\"transport\":\"relay\",\"viewLease\":true,\"candidates\":3,"
            "\"roundTripMs\":0,\"peerAlive\":true,\"phase\":\"exchange\",\"phaseState\":\"failed\","
            "\"phaseMs\":1234.567,\"reason\":\"read-timeout\"}\n");

  Message data;
  data.Kind = "data";
  EXPECT_EQ(serializeMessage(data), "{\"kind\":\"data\"}\n");
  Message rtt;
  rtt.Kind = "trace";
  rtt.RoundTripMs = 12.5;
  EXPECT_EQ(serializeMessage(rtt), "{\"kind\":\"trace\",\"roundTripMs\":12.5}\n");
  rtt.RoundTripMs = 0.042;
  EXPECT_EQ(serializeMessage(rtt), "{\"kind\":\"trace\",\"roundTripMs\":0.042}\n");
}

}  // namespace
}  // namespace kv::transport
