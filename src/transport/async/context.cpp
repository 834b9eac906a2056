/*
 * Implements a tree of cancellable contexts and the guards that tie single asynchronous operations
 * to them. Ending a context records its reason once, detaches it from its timer and parent, then
 * runs its hooks; children are attached through such hooks, so an end spreads downwards only. A
 * child owns its parent, while the parent's hook and the timer refer to the child weakly, which
 * avoids ownership cycles. Nothing here locks, so a context tree must not be used from several
 * threads at once.
 */
#include "transport/async/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "transport/async/deadlines.h"

namespace kv::transport {

namespace asio = boost::asio;

struct Context::Timer {
  Deadlines::Entry entry;
};

struct OperationGuard::State {
  void fire(const Error& why) {
    // The first reason wins: when deadline and context both end, the later call changes nothing
    // and emits no second cancellation.
    if (reason) return;
    // Stored before the emit, since a handler run by it may already ask for the reason.
    reason = why;
    deadline.reset();
    signal.emit(asio::cancellation_type::terminal);
  }

  asio::cancellation_signal signal;
  Error reason;
  Deadlines::Entry deadline;
};

Context::Context(Private, Executor executor, ContextPtr parent)
    : executor_(std::move(executor)), parent_(std::move(parent)) {}

Context::~Context() = default;

ContextPtr Context::background(const Executor& executor) {
  return std::make_shared<Context>(Private{}, executor, nullptr);
}

ContextPtr Context::child(const ContextPtr& parent) {
  auto context = std::make_shared<Context>(Private{}, parent->executor_, parent);
  if (parent->done()) {
    // An ended parent gives a child that is ended from the start, with the same reason and no
    // hook.
    context->err_ = parent->err_;
    return context;
  }
  std::weak_ptr<Context> weak = context;
  // The raw parent pointer stays valid because the locked child holds its parent through parent_.
  context->parentHook_ = parent->onEnd([weak, parent = parent.get()] {
    if (auto self = weak.lock()) self->finish(parent->err());
  });
  return context;
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr context = child(parent);
  if (context->done()) return context;
  std::optional<Clock::time_point> inherited = parent->deadline();
  // With the parent due in 2 seconds and a timeout of 5, no timer is armed, and deadline() reports
  // the 2 seconds through the parent.
  if (inherited && *inherited <= deadline) return context;  // the parent ends first anyway
  context->ownDeadline_ = deadline;
  // A deadline already past ends the context before the caller receives it.
  if (deadline <= Clock::now()) {
    context->finish(errDeadlineExceeded);
  } else {
    context->armDeadline(deadline);
  }
  return context;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::armDeadline(Clock::time_point deadline) {
  std::weak_ptr<Context> weak = weak_from_this();
  timer_ = std::make_unique<Timer>();
  timer_->entry = Deadlines::at(executor_, deadline, [weak] {
    if (auto self = weak.lock()) self->finish(errDeadlineExceeded);
  });
}

void Context::cancel() { finish(errCanceled); }

std::optional<Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> result = ownDeadline_;
  if (parent_) {
    std::optional<Clock::time_point> inherited = parent_->deadline();
    if (inherited && (!result || *inherited < *result)) result = inherited;
  }
  return result;
}

void Context::finish(const Error& reason) {
  if (err_) return;
  err_ = reason;
  if (timer_) timer_->entry.reset();
  parentHook_.reset();
  // A callback may drop the last outside reference to this context.
  ContextPtr keepAlive = shared_from_this();
  // The hooks run from a local list because a callback may lead to removeHook, which would alter
  // hooks_ during the loop.
  auto hooks = std::move(hooks_);
  hooks_.clear();
  for (auto& [id, callback] : hooks) callback();
}

Context::Hook Context::onEnd(std::function<void()> callback) {
  // On an ended context the callback runs before onEnd returns, so whatever it uses must already
  // be set up.
  if (done()) {
    callback();
    return {};
  }
  std::uint64_t id = nextHookId_++;
  hooks_.emplace_back(id, std::move(callback));
  return Hook(weak_from_this(), id);
}

void Context::removeHook(std::uint64_t id) {
  auto it = std::find_if(hooks_.begin(), hooks_.end(), [id](const auto& h) { return h.first == id; });
  if (it != hooks_.end()) hooks_.erase(it);
}

// The source is left with id 0, the mark of an empty hook, so only one object removes the
// callback.
Context::Hook::Hook(Hook&& other) noexcept : context_(std::move(other.context_)), id_(std::exchange(other.id_, 0)) {}

Context::Hook& Context::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    reset();
    context_ = std::move(other.context_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Hook::reset() {
  if (id_ != 0) {
    // The context may be gone already, and its list of hooks with it.
    if (auto context = context_.lock()) context->removeHook(id_);
  }
  id_ = 0;
  context_.reset();
}

// Gives up the handle without removing the callback, which stays registered with the context.
void Context::Hook::release() {
  id_ = 0;
  context_.reset();
}

asio::awaitable<void> Context::wait() {
  if (done()) co_return;
  // A timer that practically never expires gives the coroutine something to wait on; the hook
  // wakes it by cancelling. The loop waits again if the wait returns while the context is still
  // live.
  asio::steady_timer timer(executor_, Clock::time_point::max());
  Hook hook = onEnd([&timer] { timer.cancel(); });
  while (!done()) {
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

OperationGuard::OperationGuard(Context& context, std::optional<Clock::time_point> deadline)
    : state_(std::make_shared<State>()) {
  // A guard that is over from the start only stores its reason and emits no cancellation, so look
  // at error() before starting the operation.
  if (context.done()) {
    state_->reason = context.err();
    return;
  }
  if (deadline) {
    if (*deadline <= Clock::now()) {
      state_->reason = errTimeout;
      return;
    }
    std::weak_ptr<State> weak = state_;
    state_->deadline = Deadlines::at(context.executor(), *deadline, [weak] {
      if (auto state = weak.lock()) state->fire(errTimeout);
    });
  }
  hook_ = context.onEnd([state = state_.get(), &context] { state->fire(context.err()); });
}

OperationGuard::~OperationGuard() {
  // The hook holds a raw pointer to the state, so it is removed while the state still exists.
  hook_.reset();
  state_->deadline.reset();
}

Error OperationGuard::error() const { return state_->reason; }

asio::cancellation_slot OperationGuard::slot() { return state_->signal.slot(); }

Error OperationGuard::result(const boost::system::error_code& ec) const {
  if (!ec) return {};
  // Only an abort is replaced by the recorded reason; success or another failure keeps its own
  // result even if the guard has fired.
  if (state_->reason && ec == asio::error::operation_aborted) return state_->reason;
  return Error::fromCode(ec);
}

asio::awaitable<Error> sleepFor(Context& context, Clock::duration duration) {
  if (context.done()) co_return context.err();
  asio::steady_timer timer(context.executor(), duration);
  Context::Hook hook = context.onEnd([&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The wait's own result is ignored: the context's error is empty after an undisturbed sleep and
  // holds the reason after one cut short.
  co_return context.err();
}

}  // namespace kv::transport
