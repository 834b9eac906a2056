#pragma once

// Small bounded queues between the transport's tasks.
//
// Producers never wait: `tryPush` fails when the queue is full and the caller
// decides what that means (end the transport, drop the item). Consumers take
// with `tryPop`. A consumer that serves several queues waits for "something to
// do" with a Notifier subscribed to all of them and then takes in its own
// priority order; it never races two consuming waits, which could lose the
// item of the one that did not win.
//
// Queues and notifiers belong to the event loop's thread.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "transport/async/context.h"

namespace kv::transport {

// Wakes one waiting coroutine. A notification that arrives while nobody waits
// is remembered, so a check-then-wait sequence cannot miss it.
class Notifier {
 public:
  explicit Notifier(const Context::Executor& executor);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify();
  // Completes after a notification (consuming it) or when the context ends;
  // returns the context's error in that case.
  boost::asio::awaitable<Error> wait(Context& context);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False (and the item is dropped) when the queue is full.
  bool tryPush(T item) {
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notifyAll();
    return true;
  }

  // Makes room by discarding the oldest items, then queues: the latest wins.
  void pushLatest(T item) {
    while (!items_.empty() && items_.size() >= capacity_) items_.pop_front();
    if (capacity_ == 0) return;
    items_.push_back(std::move(item));
    notifyAll();
  }

  std::optional<T> tryPop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Calls `visit` with each waiting item, oldest first.
  template <class Visit>
  void forEach(Visit&& visit) const {
    for (const T& item : items_) visit(item);
  }

  // `notifier` is told about every push until unsubscribed.
  void subscribe(Notifier* notifier) { listeners_.push_back(notifier); }
  void unsubscribe(Notifier* notifier) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), notifier), listeners_.end());
  }

  // Completes when an item is waiting (without taking it) or the context
  // ended; returns the context's error in that case.
  boost::asio::awaitable<Error> ready(Context& context) {
    Notifier notifier(context.executor());
    Subscription subscription(*this, &notifier);
    while (items_.empty()) {
      if (Error err = co_await notifier.wait(context)) co_return err;
    }
    co_return Error{};
  }

  // Subscribes a notifier for the life of this object.
  class Subscription {
   public:
    Subscription(BoundedQueue& queue, Notifier* notifier) : queue_(queue), notifier_(notifier) {
      queue_.subscribe(notifier_);
    }
    ~Subscription() { queue_.unsubscribe(notifier_); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    BoundedQueue& queue_;
    Notifier* notifier_;
  };

 private:
  void notifyAll() {
    for (Notifier* listener : listeners_) listener->notify();
  }

  std::size_t capacity_;
  std::deque<T> items_;
  std::vector<Notifier*> listeners_;
};

}  // namespace kv::transport
