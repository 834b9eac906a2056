#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>

#include "transport/async/off_loop.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(OffLoop, ResultComesBackToTheLoop) {
  asio::io_context io;
  std::optional<int> got;
  std::thread::id ranOn;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ContextPtr context = Context::background(io.get_executor());
        got = co_await runOffLoop<int>(*context, 5s, [&ranOn] {
          ranOn = std::this_thread::get_id();
          return 42;
        });
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(got, 42);
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

// A query that takes too long gives nothing after the limit, and the loop
// keeps running its other work meanwhile.
TEST(OffLoop, LimitHoldsAndTheLoopRuns) {
  asio::io_context io;
  std::optional<int> got = 0;
  int ticks = 0;
  Clock::duration waited{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ContextPtr context = Context::background(io.get_executor());
        const auto started = Clock::now();
        got = co_await runOffLoop<int>(*context, 200ms, [] {
          std::this_thread::sleep_for(600ms);
          return 1;
        });
        waited = Clock::now() - started;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(io);
        for (int i = 0; i < 5; ++i) {
          tick.expires_after(20ms);
          co_await tick.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  // The loop ends only once the thread has handed its (dropped) result back.
  const auto started = Clock::now();
  io.run_for(10s);
  EXPECT_FALSE(got.has_value());
  EXPECT_GE(waited, 180ms);
  EXPECT_LT(waited, 500ms);
  EXPECT_EQ(ticks, 5);
  EXPECT_GE(Clock::now() - started, 550ms);
}

TEST(OffLoop, CancelledContextGivesNothing) {
  asio::io_context io;
  std::optional<int> got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ContextPtr context = Context::background(io.get_executor());
        context->cancel();
        got = co_await runOffLoop<int>(*context, 5s, [] { return 1; });
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace kv::transport
