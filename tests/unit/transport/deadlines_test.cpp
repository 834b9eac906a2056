/*
 * Runs deadlines on real event loops against the real clock. The caller owns each Entry that
 * Deadlines::at returns: while it lives the callback is pending, and resetting or destroying it
 * withdraws the callback. Delays are short and upper bounds wide, so a slow machine does not fail
 * the tests.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "transport/async/deadlines.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;
using Clock = Clock;

TEST(Deadlines, FireInTimeOrderWhateverTheOrderOfEntry) {
  boost::asio::io_context io;
  std::vector<std::string> fired;
  std::vector<Clock::duration> late;
  const auto start = Clock::now();
  auto record = [&](std::string name, Clock::duration at) {
    return [&, name, at] {
      fired.push_back(name);
      late.push_back(Clock::now() - (start + at));
    };
  };
  // Later first: the timer must be re-armed for the earlier one.
  auto c = Deadlines::at(io.get_executor(), start + 120ms, record("c", 120ms));
  auto a = Deadlines::at(io.get_executor(), start + 40ms, record("a", 40ms));
  auto b = Deadlines::at(io.get_executor(), start + 80ms, record("b", 80ms));
  // Due between a and b, so a removed entry that still fired would show up in the middle of the
  // list.
  auto dropped = Deadlines::at(io.get_executor(), start + 60ms, record("dropped", 60ms));
  dropped.reset();
  io.run_for(2s);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
  for (auto l : late) {
    // Firing early is an error at any size; firing late is tolerated up to 500 ms.
    EXPECT_GE(l, 0ms);
    EXPECT_LT(l, 500ms);
  }
}

TEST(Deadlines, EntriesAddedFromACallbackAndDestroyedEntriesDoNotFire) {
  boost::asio::io_context io;
  int fired = 0;
  // Declared outside the callback, because an Entry local to it would be destroyed on return and
  // its deadline withdrawn.
  Deadlines::Entry next;
  auto first = Deadlines::at(io.get_executor(), Clock::now() + 10ms, [&] {
    ++fired;
    next = Deadlines::at(io.get_executor(), Clock::now() + 10ms, [&] { ++fired; });
  });
  {
    // Adding 100 makes a wrong firing unmistakable: 102 instead of 2.
    auto scoped = Deadlines::at(io.get_executor(), Clock::now() + 5ms, [&] { fired += 100; });
  }
  io.run_for(2s);
  EXPECT_EQ(fired, 2);
}

TEST(Deadlines, ALoopWithNothingLeftEndsDespiteRemovedDeadlines) {
  // A far deadline removed once its operation is done must not keep run() busy.
  boost::asio::io_context io;
  Deadlines::Entry entry = Deadlines::at(io.get_executor(), Clock::now() + 30s, [] {});
  // Posted so that the removal happens inside run(), with the far deadline already entered.
  boost::asio::post(io, [&] { entry.reset(); });
  const auto start = Clock::now();
  io.run();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Deadlines, SeparateLoopsHaveSeparateTables) {
  boost::asio::io_context one, two;
  bool firedOne = false, firedTwo = false;
  auto a = Deadlines::at(one.get_executor(), Clock::now() + 10ms, [&] { firedOne = true; });
  auto b = Deadlines::at(two.get_executor(), Clock::now() + 10ms, [&] { firedTwo = true; });
  one.run_for(1s);
  EXPECT_TRUE(firedOne);
  EXPECT_FALSE(firedTwo);
  two.run_for(1s);
  EXPECT_TRUE(firedTwo);
}

}  // namespace
}  // namespace kv::transport
