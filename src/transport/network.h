#pragma once

// The network watcher: turns the machine's interface list into a fingerprint,
// polls it, and reports changes so that a connection attempt running over old
// addresses is abandoned and the next one waits for a usable network.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/async/context.h"
#include "transport/async/error.h"
#include "transport/async/queue.h"
#include "transport/network_interfaces.h"

namespace kv::transport {

struct NetworkState {
  std::string key;     // the fingerprint; empty when no address counts
  bool ready = false;  // at least one address counts

  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

// True when `prefixed` parses as address/prefix and the address is global
// unicast: not unspecified, loopback, multicast, link-local (169.254.0.0/16,
// fe80::/10) or 255.255.255.255. Private and unique-local ranges count.
bool addressCounts(std::string_view prefixed);

// The fingerprint of an interface list: one "index:address/prefix" entry per
// counting address of every interface that is up and not loopback, sorted
// bytewise and joined with "|".
NetworkState networkFingerprint(const std::vector<NetworkInterface>& interfaces);

// One snapshot of the machine's interfaces. Failing to list the interfaces
// fails the whole snapshot with the system's error.
Error currentNetwork(NetworkState* out);

// The change queue: room for one state, always the latest unread one.
using NetworkChanges = BoundedQueue<NetworkState>;
using NetworkSnapshot = std::function<Error(NetworkState*)>;

// Takes an initial snapshot at once, then starts the watcher task, which
// snapshots every `period` (first one period after the start) until `ctx`
// ends and reports each state that differs from the previous one. A failed
// snapshot is skipped; when the initial one failed, the first later success
// becomes the baseline without being reported. The watcher is the only
// writer of the queue.
std::shared_ptr<NetworkChanges> networkChanges(const ContextPtr& ctx, Clock::duration period, NetworkSnapshot snapshot);

// One connection attempt scoped to the network: a change cancels `context`.
struct NetworkAttempt {
  ContextPtr context;
  // Exactly one element arrives: the change that ended the attempt, or
  // nothing when the context ended first. By the time a change is readable
  // the context has already been cancelled.
  std::shared_ptr<BoundedQueue<std::optional<NetworkState>>> result;

  void cancel() const { context->cancel(); }
  // Cancels the attempt and takes its one result; call it once.
  boost::asio::awaitable<std::optional<NetworkState>> finish() const;
};

// Derives the attempt context from `parent` and starts its waiting task,
// which takes a change from `changes` only while the attempt still runs.
NetworkAttempt networkAttempt(const ContextPtr& parent, std::shared_ptr<NetworkChanges> changes);

// Returns once a ready state has been seen, starting from `known` (only its
// `ready` flag matters; a ready state returns at once), or when `ctx` ends.
// The result is the context's error, empty if it has not ended.
boost::asio::awaitable<Error> awaitNetwork(Context& ctx, const NetworkState& known, NetworkChanges& changes);

}  // namespace kv::transport
