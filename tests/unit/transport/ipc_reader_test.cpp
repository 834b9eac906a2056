#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <string>
#include <vector>

#include "transport/ipc_reader.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

struct PipeInput {
  PipeInput() {
    EXPECT_EQ(::pipe(fds), 0);
    reader = std::make_shared<BufferedReader>(fds[0]);
  }
  ~PipeInput() {
    closeWriter();
    // The read end stays open: a detached reader thread may still use it.
  }
  void write(const std::string& bytes) { EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void closeWriter() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2];
  std::shared_ptr<BufferedReader> reader;
};

TEST(IpcReader, HandsCommandsToTheLoopInOrderUntilEndOfInput) {
  boost::asio::io_context io;
  auto busy = boost::asio::make_work_guard(io);  // the loop waits for the reader thread
  PipeInput input;
  input.write("{\"kind\":\"data\",\"data\":\"YQ==\"}\n{\"kind\":\"view-lease\",\"id\":5}\n{\"kind\":\"data\"}\n");
  input.closeWriter();
  std::vector<std::string> seen;
  Error endedWith;
  bool ended = false;
  IpcReader reader(
      io.get_executor(), input.reader, false, false,
      [&](IpcCommand& cmd) {
        seen.push_back(cmd.command.Kind + ":" + cmd.payload);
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
    input.write(refuse ? "{\"kind\":\"data\"}\n{\"kind\":\"data\"}\n{\"kind\":\"data\"}\n"
                       : "{\"kind\":\"data\"}\n{\"kind\":\"ping\"}\n{\"kind\":\"data\"}\n");
    int handled = 0;
    Error endedWith = Error::make("not ended");
    IpcReader reader(
        io.get_executor(), input.reader, false, false,
        [&](IpcCommand&) { return !refuse || ++handled < 2; },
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

TEST(IpcReader, NothingReachesTheLoopAfterTheReaderIsGone) {
  boost::asio::io_context io;
  PipeInput input;
  int calls = 0;
  {
    IpcReader reader(
        io.get_executor(), input.reader, false, false, [&](IpcCommand&) { return ++calls > 0; },
        [&](const Error&) { ++calls; });
  }
  input.write("{\"kind\":\"data\"}\n");
  input.closeWriter();
  boost::asio::steady_timer settle(io, 200ms);
  settle.async_wait([](auto) {});
  io.run_for(2s);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kv::transport
