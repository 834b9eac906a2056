#include "transport/async/deadlines.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace kv::transport {

namespace asio = boost::asio;

// The table of one event loop. An asio service, so it lives exactly as long
// as the loop. The timer's own services are registered before this one (see
// `at`), so they are shut down and destroyed after it.
class Deadlines::Service final : public asio::execution_context::service {
 public:
  using key_type = Service;
  static inline asio::execution_context::id id;

  explicit Service(asio::execution_context& context) : asio::execution_context::service(context) {}

  Entry add(const asio::any_io_executor& executor, Clock::time_point when, std::function<void()> fire) {
    if (!timer_) timer_.emplace(executor);
    const std::uint64_t id = nextId_++;
    entries_.emplace(std::make_pair(when, id), std::move(fire));
    if (!armedFor_ || when < *armedFor_) arm(when);
    return Entry(this, when, id);
  }

  void remove(Clock::time_point when, std::uint64_t id) {
    entries_.erase(std::make_pair(when, id));
    // A pending wait keeps the loop busy. Once the table stays empty past
    // the current handler (the next operation usually enters its deadline
    // right away), stop waiting so that a loop with nothing left to do ends.
    if (entries_.empty() && armedFor_ && !idleCheckPending_) {
      idleCheckPending_ = true;
      asio::post(timer_->get_executor(), [this] {
        idleCheckPending_ = false;
        if (entries_.empty() && armedFor_) {
          armedFor_.reset();
          ++generation_;
          timer_->cancel();
        }
      });
    }
  }

 private:
  void shutdown() override {
    entries_.clear();
    timer_.reset();
  }

  void arm(Clock::time_point when) {
    armedFor_ = when;
    const std::uint64_t generation = ++generation_;
    timer_->expires_at(when);
    timer_->async_wait([this, generation](const boost::system::error_code& ec) {
      if (!ec && generation == generation_) fired();
    });
  }

  void fired() {
    armedFor_.reset();
    const Clock::time_point now = Clock::now();
    std::vector<std::function<void()>> due;
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    if (!entries_.empty()) arm(entries_.begin()->first.first);
    // Callbacks may add or remove entries; the table is consistent by now.
    for (auto& fire : due) fire();
  }

  std::optional<asio::steady_timer> timer_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> entries_;
  std::optional<Clock::time_point> armedFor_;
  std::uint64_t generation_ = 0;
  bool idleCheckPending_ = false;
  std::uint64_t nextId_ = 1;
};

Deadlines::Entry Deadlines::at(const asio::any_io_executor& executor, Clock::time_point when,
                               std::function<void()> fire) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<Service>(context)) {
    // Registers the timer's services ahead of ours.
    asio::steady_timer warmUp(executor);
  }
  return asio::use_service<Service>(context).add(executor, when, std::move(fire));
}

void Deadlines::remove(Service* owner, Clock::time_point when, std::uint64_t id) { owner->remove(when, id); }

Deadlines::Entry::Entry(Entry&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), when_(other.when_), id_(other.id_) {}

Deadlines::Entry& Deadlines::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    when_ = other.when_;
    id_ = other.id_;
  }
  return *this;
}

void Deadlines::Entry::reset() {
  if (owner_) Deadlines::remove(owner_, when_, id_);
  owner_ = nullptr;
}

}  // namespace kv::transport
