#pragma once

// Cancellation and time limits for everything that blocks in the transport.
//
// A Context ends once: when cancelled, when its deadline passes, or when its
// parent ends (children end with their parent, or earlier). After it ended,
// `err()` says why: errCanceled, errDeadlineExceeded, or the parent's reason.
// Functions registered with `onEnd` run when it ends (at once if it already
// has); they close listeners and carriers or cancel pending operations.
//
// Contexts live on the event loop's thread: create, cancel and await them
// there only. Other threads hand work to the loop with asio::post.
//
// A time limit is a derived context that must be released on every way out:
//   auto limited = Context::withTimeout(ctx, 2s);
//   CancelOnExit release(limited);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "transport/async/clock.h"
#include "transport/async/error.h"

namespace kv::transport {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Executor = boost::asio::any_io_executor;

  // A context that ends only when cancelled.
  static ContextPtr background(const Executor& executor);
  // A child that ends with `parent` or when cancelled itself.
  static ContextPtr child(const ContextPtr& parent);
  // A child that also ends at `deadline` (or the parent's, if earlier).
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context (and its children) with errCanceled; no-op once ended.
  void cancel();
  bool done() const { return static_cast<bool>(err_); }
  // Empty while the context runs.
  const Error& err() const { return err_; }
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  const Executor& executor() const { return executor_; }

  // Keeps an end callback registered while it lives (unless released).
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&& other) noexcept;
    ~Hook() { reset(); }
    // Unregisters the callback if it has not run yet.
    void reset();
    // Keeps the callback registered for the context's whole life.
    void release();

   private:
    friend class Context;
    Hook(std::weak_ptr<Context> context, std::uint64_t id) : context_(std::move(context)), id_(id) {}
    std::weak_ptr<Context> context_;
    std::uint64_t id_ = 0;
  };

  // Runs `callback` when the context ends, at once if it has already ended.
  [[nodiscard]] Hook onEnd(std::function<void()> callback);

  // Completes when the context has ended (at once if it has).
  boost::asio::awaitable<void> wait();

 private:
  struct Private {};

 public:
  Context(Private, Executor executor, ContextPtr parent);

 private:
  void finish(const Error& reason);
  void armDeadline(Clock::time_point deadline);
  void removeHook(std::uint64_t id);

  Executor executor_;
  ContextPtr parent_;
  Hook parentHook_;
  Error err_;
  std::optional<Clock::time_point> ownDeadline_;
  struct Timer;
  std::unique_ptr<Timer> timer_;
  std::uint64_t nextHookId_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks_;
};

// Cancels a context when the scope is left.
class CancelOnExit {
 public:
  explicit CancelOnExit(ContextPtr context) : context_(std::move(context)) {}
  ~CancelOnExit() {
    if (context_) context_->cancel();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  ContextPtr context_;
};

// Binds one asynchronous operation to a context and, optionally, a deadline of
// its own. When the context ends or the deadline passes, the operation gets a
// terminal cancellation; the operation's own result stays authoritative, and
// `result` turns an abort that the guard caused into its reason (the
// context's error, or errTimeout for the deadline).
//
//   OperationGuard guard(ctx, deadline);
//   if (Error e = guard.error()) co_return e;    // already ended or expired
//   auto [ec, n] = co_await sock.async_read_some(buf, guard.bind(as_tuple(use_awaitable)));
//   if (Error e = guard.result(ec)) co_return e;
//
// One guard per operation; the guard must outlive the operation.
class OperationGuard {
 public:
  explicit OperationGuard(Context& context, std::optional<Clock::time_point> deadline = std::nullopt);
  ~OperationGuard();
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;

  // Why the operation must not start (or was cancelled); empty otherwise.
  Error error() const;

  boost::asio::cancellation_slot slot();
  template <class Token>
  auto bind(Token&& token) {
    return boost::asio::bind_cancellation_slot(slot(), std::forward<Token>(token));
  }

  // The operation's outcome as an Error.
  Error result(const boost::system::error_code& ec) const;

 private:
  // Shared with the deadline timer's handler, which may run after the guard.
  struct State;
  std::shared_ptr<State> state_;
  Context::Hook hook_;
};

// Waits `duration` unless the context ends first; returns the context's error
// in that case.
boost::asio::awaitable<Error> sleepFor(Context& context, Clock::duration duration);

}  // namespace kv::transport
