/*
 * Exercises streams behind AnyStream: the two ends made by makePipe and a TCP connection over
 * loopback. Two detached coroutines are spawned per test on one io_context, and runAll drives them
 * on the calling thread until no work is left or ten seconds pass. They borrow the test's locals
 * by reference without locks, because one thread runs both. What they record is checked after the
 * loop, where a stalled coroutine shows as a value never set.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "transport/async/context.h"
#include "transport/async/stream.h"
#include "transport/async/tcp_stream.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// Errors arrive as the first tuple element instead of being thrown. An exception leaving a
// detached coroutine would be dropped and its error code lost.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Runs the coroutines to completion on one loop (bounded in time).
void runAll(asio::io_context& io) { io.run_for(10s); }

TEST(Pipe, WriteCompletesWhenTheReaderTookEveryByte) {
  asio::io_context io;
  auto ends = makePipe(io.get_executor());
  AnyStream& a = ends.first;
  AnyStream& b = ends.second;
  std::string sent(100000, 'x');
  // The pattern repeats after 256 bytes, which does not divide the 1000-byte reads: byte 1000
  // holds 88 where byte 0 holds 0, so a repeated or swapped piece shows up.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  std::string got(sent.size(), '\0');
  bool wrote = false, read = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_write(a, asio::buffer(sent), tuple);
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, sent.size());
        EXPECT_TRUE(read);  // no buffering: the reader has everything already
        wrote = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::size_t total = 0;
        while (total < got.size()) {
          // Small reads: the write is handed over piece by piece.
          auto [ec, n] = co_await b.async_read_some(asio::buffer(got.data() + total, 1000), tuple);
          EXPECT_FALSE(ec);
          if (ec) co_return;
          total += n;
        }
        // Set with no suspension after the last read, so the writer finds it true only if it
        // resumes after the reader.
        read = true;
      },
      asio::detached);
  runAll(io);
  EXPECT_TRUE(wrote);
  EXPECT_EQ(got, sent);
}

TEST(Pipe, CloseEndsBothSides) {
  asio::io_context io;
  auto ends = makePipe(io.get_executor());
  AnyStream& a = ends.first;
  AnyStream& b = ends.second;
  boost::system::error_code pendingRead, laterWrite, ownRead;
  // Spawned first, so this read is already waiting when the other coroutine closes `a`.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char byte;
        auto [ec, n] = co_await b.async_read_some(asio::buffer(&byte, 1), tuple);
        pendingRead = ec;
        auto [ec2, n2] = co_await b.async_write_some(asio::buffer("x", 1), tuple);
        laterWrite = ec2;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        a.close();
        char byte;
        auto [ec, n] = co_await a.async_read_some(asio::buffer(&byte, 1), tuple);
        ownRead = ec;
      },
      asio::detached);
  runAll(io);
  EXPECT_EQ(pendingRead, asio::error::eof);
  EXPECT_EQ(laterWrite, asio::error::broken_pipe);
  EXPECT_EQ(ownRead, asio::error::bad_descriptor);
  EXPECT_FALSE(a.is_open());
}

TEST(Pipe, ADeadlineOnOneReadIsATimeOutAndTheStreamStaysUsable) {
  asio::io_context io;
  auto ends = makePipe(io.get_executor());
  AnyStream& a = ends.first;
  AnyStream& b = ends.second;
  ContextPtr root = Context::background(io.get_executor());
  Error first;
  std::string second(3, '\0');
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char byte;
        {
          // The guard's scope ends before the next read, which therefore runs without the 20 ms
          // deadline. Its result() turns the raw error code into errTimeout.
          OperationGuard guard(*root, Clock::now() + 20ms);
          auto [ec, n] = co_await b.async_read_some(asio::buffer(&byte, 1), guard.bind(tuple));
          first = guard.result(ec);
        }
        auto [ec, n] = co_await asio::async_read(b, asio::buffer(second), tuple);
        EXPECT_FALSE(ec);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // 60 ms is well past the 20 ms deadline, so the first read gets nothing. The second must
        // then receive all of "abc"; an abandoned read still holding its one-byte buffer would
        // swallow the 'a'.
        co_await sleepFor(*root, 60ms);
        co_await asio::async_write(a, asio::buffer("abc", 3), tuple);
      },
      asio::detached);
  runAll(io);
  EXPECT_TRUE(first.is(errTimeout));
  EXPECT_EQ(second, "abc");
}

TEST(TcpStream, CarriesBytesOverLoopback) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the client takes the real one from local_endpoint().
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string got(5, '\0');
  std::string remote;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(tuple);
        if (ec) co_return;
        AnyStream stream = tcpStream(std::move(socket));
        remote = stream.remoteAddress();
        co_await asio::async_read(stream, asio::buffer(got), tuple);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        auto [ec] = co_await socket.async_connect(acceptor.local_endpoint(), tuple);
        if (ec) co_return;
        AnyStream stream = tcpStream(std::move(socket));
        co_await asio::async_write(stream, asio::buffer("hello", 5), tuple);
        stream.close();
      },
      asio::detached);
  runAll(io);
  EXPECT_EQ(got, "hello");
  // A prefix test, since the client's port differs from run to run.
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace kv::transport
