#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "transport/ipc_reader.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

// Owns the write end, while the BufferedReader is shared so that a reading thread can go on
// holding it after the test.
struct PipeInput {
  PipeInput() {
    EXPECT_EQ(::pipe(fds), 0);
    reader = std::make_shared<BufferedReader>(fds[0]);
  }
  ~PipeInput() {
    closeWriter();
    // The read end stays open: a detached reader thread may still use it.
  }
  void write(const std::string& bytes) {
    // This blocks once the pipe is full, so input larger than the pipe has to be written from a
    // second thread, as the trickling test does.
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void closeWriter() {
    if (fds[1] >= 0) ::close(fds[1]);
    // Marks the end as closed, so the destructor does not close the same number again after it may
    // have been given to another file.
    fds[1] = -1;
  }
  int fds[2];
  std::shared_ptr<BufferedReader> reader;
};

TEST(IpcReader, HandsCommandsToTheLoopInOrderUntilEndOfInput) {
  boost::asio::io_context io;
  auto busy = boost::asio::make_work_guard(io);  // the loop waits for the reader thread
  PipeInput input;
  // "YQ==" is base64 for "a"; the other two commands carry no payload and appear below with
  // nothing after the colon.
  input.write("{\"kind\":\"data\",\"data\":\"YQ==\"}\n{\"kind\":\"view-lease\",\"id\":5}\n{\"kind\":\"data\"}\n");
  input.closeWriter();
  std::vector<std::string> seen;
  Error endedWith;
  bool ended = false;
  IpcReader reader(
      io.get_executor(), input.reader, false, false,
      [&](IpcCommand& cmd) {
        seen.push_back(cmd.command.Kind + ":" + std::string(cmd.payload()));
        // True asks for the next command; false would end the reading.
        return true;
      },
      [&](const Error& err) {
        ended = true;
        endedWith = err;
        io.stop();
      });
  io.run_for(5s);
  EXPECT_EQ(seen, (std::vector<std::string>{"data:a", "view-lease:", "data:"}));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(isEndOfStream(endedWith));
}

TEST(IpcReader, StopsWhenTheHandlerRefusesAndOnAnInvalidCommand) {
  for (bool refuse : {true, false}) {
    boost::asio::io_context io;
    auto busy = boost::asio::make_work_guard(io);
    PipeInput input;
    // The write end stays open in both rounds, so the ending comes from the refusal or the bad
    // command and not from end of input.
    input.write(refuse ? "{\"kind\":\"data\"}\n{\"kind\":\"data\"}\n{\"kind\":\"data\"}\n"
                       : "{\"kind\":\"data\"}\n{\"kind\":\"ping\"}\n{\"kind\":\"data\"}\n");
    int handled = 0;
    // Starts as an error, so an end callback that never ran cannot pass for the error-free ending
    // expected after a refusal.
    Error endedWith = Error::make("not ended");
    // When refusing, the first command gives 1 < 2 and goes on, and the second gives 2 < 2 and
    // stops. In the other round the left side is already true, so handled stays 0.
    IpcReader reader(
        io.get_executor(), input.reader, false, false, [&](IpcCommand&) { return !refuse || ++handled < 2; },
        [&](const Error& err) {
          endedWith = err;
          io.stop();
        });
    io.run_for(5s);
    if (refuse) {
      EXPECT_EQ(handled, 2);  // the third command is never read
      EXPECT_FALSE(endedWith);
    } else {
      EXPECT_EQ(endedWith.message(), "invalid IPC command");
    }
  }
}

struct Outcome {
  std::vector<std::string> seen;  // kind:payload of each command handled
  // Empty if the end callback never ran within the time limit.
  std::optional<Error> ended;
};

// Runs a reader over `reader` until it ends (or 10 s pass).
Outcome readAll(std::shared_ptr<BufferedReader> reader, bool binaryIPC) {
  boost::asio::io_context io;
  auto busy = boost::asio::make_work_guard(io);
  // Declared before the reader, so the references its callbacks hold stay valid until the reader
  // is destroyed.
  Outcome run;
  IpcReader ipc(
      io.get_executor(), std::move(reader), binaryIPC, true,
      [&](IpcCommand& cmd) {
        run.seen.push_back(cmd.command.Kind + ":" + std::string(cmd.payload()));
        return true;
      },
      [&](const Error& err) {
        run.ended = err;
        io.stop();
      });
  io.run_for(10s);
  return run;
}

TEST(IpcReader, CommandsTricklingInAreReadWhole) {
  const std::string video(100000, 'v');
  const std::string complete =
      "{\"kind\":\"data\",\"data\":\"YQ==\"}\n{\"kind\":\"video\",\"id\":1,\"size\":100000}\n" + video +
      "{\"kind\":\"view-lease\",\"id\":7}\n";
  struct Case {
    std::string input;
    std::vector<std::string> seen;
    std::string ended;  // the error that ends reading
  };
  // Input that breaks off inside a payload gives a different error from input that breaks off
  // inside a line. Complete commands before the break are still handed over, but the partial one
  // is not.
  const Case cases[] = {
      {complete, {"data:a", "video:" + video, "view-lease:"}, "End of file"},
      // Input ends inside a payload, and inside a line.
      {"{\"kind\":\"video\",\"id\":1,\"size\":1000}\n" + std::string(10, 'v'), {}, "unexpected EOF"},
      {"{\"kind\":\"data\"}\n{\"kind\":", {"data:"}, "End of file"},
  };
  for (const Case& c : cases) {
    PipeInput input;
    // Pieces of 1, 2, 3... bytes at first, then 8 KiB, with pauses between.
    std::thread writer([&] {
      std::size_t done = 0;
      // Pieces grow from 1 to 64 bytes, 2,080 bytes in all, so the early breaks fall inside JSON
      // lines; the 8 KiB pieces then split the video payload.
      for (std::size_t piece = 1; done < c.input.size(); piece = piece < 64 ? piece + 1 : 8192) {
        std::size_t n = std::min(piece, c.input.size() - done);
        input.write(c.input.substr(done, n));
        done += n;
        // Among the large pieces only about one in four is followed by a pause, which keeps the
        // test short.
        if (piece < 64 || done % 32768 < 8192) std::this_thread::sleep_for(200us);
      }
      input.closeWriter();
    });
    Outcome run = readAll(input.reader, true);
    // The writer uses input and c by reference, so it has to finish before either goes away.
    writer.join();
    EXPECT_EQ(run.seen, c.seen);
    ASSERT_TRUE(run.ended.has_value());
    EXPECT_EQ(run.ended->message(), c.ended);
  }
}

// `bytes` waiting in a pipe (read by the loop) or in a file (read by a
// thread of its own). The file stays open: the reading thread may outlive
// the test body.
std::shared_ptr<BufferedReader> inputHolding(const std::string& bytes, bool file) {
  if (!file) {
    PipeInput pipeInput;
    pipeInput.write(bytes);
    pipeInput.closeWriter();
    return pipeInput.reader;
  }
  std::FILE* stored = std::tmpfile();
  EXPECT_NE(stored, nullptr);
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), stored), bytes.size());
  std::fflush(stored);
  std::rewind(stored);
  return std::make_shared<BufferedReader>(::fileno(stored));
}

TEST(IpcReader, InputReadAheadOfTheReaderIsKept) {
  // Start-up reads the configuration line through the same reader; whatever
  // came with it is handed over, on a pipe and on a file alike.
  const std::string bytes = "{\"server\":\"x\"}\n{\"kind\":\"data\",\"data\":\"Yg==\"}\n{\"kind\":\"data\"}\n";
  for (bool file : {false, true}) {
    std::shared_ptr<BufferedReader> reader = inputHolding(bytes, file);
    std::string line;
    ASSERT_FALSE(ipcLine(*reader, kConfigLineMax, &line));
    EXPECT_EQ(line, "{\"server\":\"x\"}\n");
    Outcome run = readAll(reader, false);
    EXPECT_EQ(run.seen, (std::vector<std::string>{"data:b", "data:"})) << file;
    ASSERT_TRUE(run.ended.has_value());
    EXPECT_TRUE(isEndOfStream(*run.ended));
  }
}

TEST(IpcReader, NestingInACommandIsBoundedOnAPipeAndOnAFile) {
  // A command whose unknown member nests `levels` arrays: with the command
  // itself, one level more. 64 levels pass, 65 do not.
  const auto withNesting = [](int levels) {
    return "{\"kind\":\"data\",\"extra\":" + std::string(levels, '[') + std::string(levels, ']') + "}\n";
  };
  const std::string bytes =
      withNesting(63) + "{\"kind\":\"data\",\"data\":\"YQ==\"}\n" + withNesting(64) + "{\"kind\":\"data\"}\n";
  for (bool file : {false, true}) {
    Outcome run = readAll(inputHolding(bytes, file), false);
    EXPECT_EQ(run.seen, (std::vector<std::string>{"data:", "data:a"})) << file;
    ASSERT_TRUE(run.ended.has_value());
    EXPECT_EQ(run.ended->message(), "invalid IPC command");
  }
}

TEST(IpcReader, NothingReachesTheLoopAfterTheReaderIsGone) {
  boost::asio::io_context io;
  PipeInput input;
  int calls = 0;
  {
    // Both callbacks count into calls, so either one arriving late would show. The pipe is still
    // empty while this reader lives.
    IpcReader reader(
        io.get_executor(), input.reader, false, false, [&](IpcCommand&) { return ++calls > 0; },
        [&](const Error&) { ++calls; });
  }
  // Only now does a thread waiting on the pipe get a command and then end of input, with its
  // IpcReader already destroyed.
  input.write("{\"kind\":\"data\"}\n");
  input.closeWriter();
  // With no work guard here, this timer keeps the loop running long enough for a late callback to
  // arrive; otherwise the loop would return at once.
  boost::asio::steady_timer settle(io, 200ms);
  settle.async_wait([](auto) {});
  io.run_for(2s);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kv::transport
