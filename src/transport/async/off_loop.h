#pragma once

// Work that may block for long (a system query that can touch the network)
// runs on a thread of its own, never on the loop; its result comes back to
// the loop with asio::post.
//
//   std::optional<Settings> got = co_await runOffLoop<Settings>(ctx, 3s, [] { return query(); });
//
// The caller waits at most `limit` (and no longer than the context runs);
// nothing comes back when either ends first. The thread then finishes on its
// own and its result is dropped, so `work` must end by itself and must not
// touch anything the caller owns: give it copies. The loop counts the
// thread as outstanding work until its result is posted, so the loop does
// not end under it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "transport/async/context.h"

namespace kv::transport {

template <class T>
boost::asio::awaitable<std::optional<T>> runOffLoop(Context& context, Clock::duration limit, std::function<T()> work) {
  namespace asio = boost::asio;
  // Touched on the loop only: the thread hands its result over by posting.
  struct State {
    explicit State(const Context::Executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
    std::optional<T> result;
    asio::steady_timer done;
  };
  auto state = std::make_shared<State>(context.executor());
  // The thread gives its reference to the state away with the result: the
  // timer inside must never be destroyed off the loop, nor after it.
  std::thread([state, work = std::move(work), busy = asio::make_work_guard(context.executor())]() mutable {
    T value = work();
    asio::post(busy.get_executor(), [state = std::move(state), value = std::move(value)]() mutable {
      state->result = std::move(value);
      state->done.cancel();
    });
    busy.reset();
  }).detach();

  OperationGuard guard(context, Clock::now() + limit);
  if (!guard.error()) co_await state->done.async_wait(guard.bind(asio::as_tuple(asio::use_awaitable)));
  co_return std::move(state->result);
}

}  // namespace kv::transport
