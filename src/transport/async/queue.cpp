/*
 * Builds a wake-up signal from a timer that never expires by itself: a waiter sleeps on it, and
 * notify() or the context's end cancels it to wake the waiter.
 */
#include "transport/async/queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::transport {

namespace asio = boost::asio;

struct Notifier::State {
  explicit State(const Context::Executor& executor) : timer(executor, Clock::time_point::max()) {}
  asio::steady_timer timer;
  bool pending = false;
};

Notifier::Notifier(const Context::Executor& executor) : state_(std::make_unique<State>(executor)) {}

Notifier::~Notifier() = default;

void Notifier::notify() {
  state_->pending = true;
  state_->timer.cancel();
}

asio::awaitable<Error> Notifier::wait(Context& context) {
  Context::Hook hook = context.onEnd([state = state_.get()] { state->timer.cancel(); });
  // Cancelling wakes only a wait already under way, so the flag is tested before sleeping.
  while (!state_->pending && !context.done()) {
    co_await state_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The context's end wins over a notification, which then stays pending.
  if (context.done()) co_return context.err();
  state_->pending = false;
  co_return Error{};
}

}  // namespace kv::transport
