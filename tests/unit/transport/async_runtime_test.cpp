/*
 * Checks the coroutine building blocks of the transport: contexts that end by cancellation or
 * deadline, guards that tie one asynchronous operation to a context, and bounded queues with their
 * notifier. An ending travels from a context down to its children and never up, and whoever waits
 * learns the reason as an error. Tests that must wait run as a coroutine on a fresh loop with a
 * time cap, while the others need no running loop.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/async/context.h"
#include "transport/async/error.h"
#include "transport/async/queue.h"

namespace kv::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` as a coroutine on a fresh loop until everything is done.
template <class Body>
void runLoop(Body body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        // Reached only when the body runs to its end, so a body that is still suspended when the
        // loop stops fails the check below.
        finished = true;
      },
      [](std::exception_ptr e) {
        // Rethrowing carries an exception out of the loop's run and into the test, where it would
        // otherwise be lost.
        if (e) std::rethrow_exception(e);
      });
  // The cap turns a coroutine that never resumes into a failure instead of a hanging test run.
  io.run_for(10s);
  EXPECT_TRUE(finished);
}

TEST(Context, ChildrenEndWithTheirParentAndRunHooks) {
  asio::io_context io;
  ContextPtr root = Context::background(io.get_executor());
  ContextPtr child = Context::child(root);
  ContextPtr grandchild = Context::withTimeout(child, 1h);
  int ran = 0;
  Context::Hook kept = grandchild->onEnd([&] { ++ran; });
  Context::Hook dropped = grandchild->onEnd([&] { ran += 100; });
  // Letting go of the handle unregisters the hook. Had it stayed, the count below would be 101
  // instead of 1.
  dropped.reset();

  // The loop is never run in this test, so the children end and their hooks run inside this call.
  root->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_TRUE(grandchild->err().is(errCanceled));
  EXPECT_EQ(ran, 1);
  // Ending twice changes nothing; a hook added later runs at once.
  root->cancel();
  Context::Hook late = grandchild->onEnd([&] { ++ran; });
  EXPECT_EQ(ran, 2);
  // A child of an ended context starts ended.
  EXPECT_TRUE(Context::child(root)->done());
}

TEST(Context, CancellingAChildLeavesTheParent) {
  asio::io_context io;
  ContextPtr root = Context::background(io.get_executor());
  ContextPtr child = Context::child(root);
  child->cancel();
  EXPECT_FALSE(root->done());
}

TEST(Context, DeadlinesEndWithDeadlineExceeded) {
  runLoop([](auto executor) -> asio::awaitable<void> {
    ContextPtr root = Context::background(executor);
    auto start = Clock::now();  // before the limit starts counting
    ContextPtr limited = Context::withTimeout(root, 50ms);
    ContextPtr inner = Context::withTimeout(limited, 1h);
    // A child cannot outlast its parent: of one hour and the parent's 50 ms, the earlier deadline
    // applies.
    EXPECT_EQ(inner->deadline(), limited->deadline());
    co_await inner->wait();
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 40ms);
    EXPECT_LT(waited, 2s);
    EXPECT_TRUE(limited->err().is(errDeadlineExceeded));
    // The inner context takes over the parent's reason, although its own hour has not passed.
    EXPECT_TRUE(inner->err().is(errDeadlineExceeded));
    EXPECT_FALSE(root->done());
    // A deadline already past ends the context at once.
    EXPECT_TRUE(Context::withDeadline(root, Clock::now() - 1s)->err().is(errDeadlineExceeded));
  });
}

TEST(OperationGuard, CancelsTheOperationAndReportsWhy) {
  runLoop([](auto executor) -> asio::awaitable<void> {
    ContextPtr root = Context::background(executor);
    // This timer never expires by itself, so only the guard can end a wait on it. Cancelling ends
    // the wait but leaves the expiry alone, which lets the next block use it again.
    asio::steady_timer never(executor, Clock::time_point::max());

    // The operation's own deadline reads as a time-out.
    {
      OperationGuard guard(*root, Clock::now() + 30ms);
      // Binding connects the guard's cancellation to the wait, and the tuple form returns the
      // error code instead of throwing. The raw code only says that the wait was aborted, so the
      // guard has to translate it into the reason.
      auto [ec] = co_await never.async_wait(guard.bind(asio::as_tuple(asio::use_awaitable)));
      EXPECT_TRUE(guard.result(ec).is(errTimeout));
    }
    // The context's end reads as the context's error.
    {
      ContextPtr ctx = Context::child(root);
      asio::steady_timer stopper(executor, 20ms);
      stopper.async_wait([ctx](auto) { ctx->cancel(); });
      // The guard's own deadline is an hour away, so the cancellation after 20 ms must be the
      // reason reported.
      OperationGuard guard(*ctx, Clock::now() + 1h);
      auto [ec] = co_await never.async_wait(guard.bind(asio::as_tuple(asio::use_awaitable)));
      EXPECT_TRUE(guard.result(ec).is(errCanceled));
    }
    // An ended context refuses to start anything.
    {
      ContextPtr ctx = Context::child(root);
      ctx->cancel();
      // The error is known before any operation starts, so a caller can check it and skip the
      // work.
      OperationGuard guard(*ctx);
      EXPECT_TRUE(guard.error().is(errCanceled));
    }
    // An operation that completes first keeps its own result.
    {
      asio::steady_timer quick(executor, 1ms);
      OperationGuard guard(*root, Clock::now() + 1h);
      auto [ec] = co_await quick.async_wait(guard.bind(asio::as_tuple(asio::use_awaitable)));
      EXPECT_FALSE(guard.result(ec));
    }
  });
}

TEST(BoundedQueue, TryPushNeverWaits) {
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.tryPush(1));
  EXPECT_TRUE(queue.tryPush(2));
  // A full queue refuses the new item and keeps the old ones, as the pops below confirm.
  EXPECT_FALSE(queue.tryPush(3));
  EXPECT_EQ(queue.tryPop(), 1);
  EXPECT_EQ(queue.tryPop(), 2);
  EXPECT_EQ(queue.tryPop(), std::nullopt);

  BoundedQueue<int> latest(1);
  latest.pushLatest(1);
  // Pushing the latest replaces the waiting item instead of being refused, so a slow reader sees 2
  // and never 1.
  latest.pushLatest(2);
  EXPECT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest.tryPop(), 2);
}

TEST(BoundedQueue, ReadyWaitsWithoutTakingAndNotifierServesSeveralQueues) {
  runLoop([](auto executor) -> asio::awaitable<void> {
    ContextPtr root = Context::background(executor);
    BoundedQueue<int> video(1);
    BoundedQueue<int> data(64);

    asio::steady_timer later(executor, 20ms);
    // The push comes 20 ms into the wait below, which therefore has to be woken and cannot simply
    // find an item already there.
    later.async_wait([&](auto) { data.tryPush(7); });
    Error ready = co_await data.ready(*root);
    EXPECT_FALSE(ready);
    EXPECT_EQ(data.size(), 1u);  // still there

    Notifier notifier(executor);
    // Both queues report to one notifier. A wake-up does not say which queue has something, so the
    // reader has to try each of them.
    BoundedQueue<int>::Subscription s1(video, &notifier);
    BoundedQueue<int>::Subscription s2(data, &notifier);
    // A push before the wait is remembered.
    video.tryPush(1);
    Error notified = co_await notifier.wait(*root);
    EXPECT_FALSE(notified);
    EXPECT_EQ(video.tryPop(), 1);
    EXPECT_EQ(data.tryPop(), 7);

    ContextPtr ctx = Context::withTimeout(root, 20ms);
    // The earlier wait used up the remembered push and nothing was pushed since, so only the 20 ms
    // deadline can end this one.
    Error waited = co_await notifier.wait(*ctx);
    EXPECT_TRUE(waited.is(errDeadlineExceeded));
    // The context has already ended, so the one hour sleep returns straight away with its error.
    Error slept = co_await sleepFor(*ctx, 1h);
    EXPECT_TRUE(slept.is(errDeadlineExceeded));
  });
}

}  // namespace
}  // namespace kv::transport
