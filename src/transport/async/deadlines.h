#pragma once

// One timer per event loop for every deadline of the loop.
//
// Operations on a busy connection each carry a deadline seconds away, and
// each one usually completes long before it. Arming and cancelling a kernel
// timer per operation costs a system call and an extra loop wake-up each
// time; here a new deadline is only entered in an ordered table, and the
// loop's one timer is re-armed only when the new deadline is earlier than the
// one it waits for. A removed deadline is not un-armed: when the timer fires
// for it, it finds nothing due and re-arms for the earliest remaining one.
//
// Loop-thread only, like everything else on the loop.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

#include "transport/async/clock.h"

namespace kv::transport {

class Deadlines {
 public:
  class Service;  // the per-loop table; lives as long as the loop

  // An entry in the table; removes itself when destroyed.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry() { reset(); }
    // Removes the entry unless it already fired.
    void reset();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Deadlines;
    friend class Service;
    Entry(Service* owner, Clock::time_point when, std::uint64_t id) : owner_(owner), when_(when), id_(id) {}
    Service* owner_ = nullptr;
    Clock::time_point when_{};
    std::uint64_t id_ = 0;
  };

  // Calls `fire` on the loop once `when` has passed, unless the returned entry
  // is reset or destroyed first.
  [[nodiscard]] static Entry at(const boost::asio::any_io_executor& executor, Clock::time_point when,
                                std::function<void()> fire);

 private:
  static void remove(Service* owner, Clock::time_point when, std::uint64_t id);
};

}  // namespace kv::transport
