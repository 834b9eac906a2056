/*
 * Reduces the interface list to a sorted text key and runs coroutines that turn a difference
 * between two keys into a cancelled connection attempt. A polling task writes each new state to a
 * queue of one, where either an attempt's waiting task or awaitNetwork picks it up. A state that
 * is taken is gone for other readers, so finish() hands it back to the caller, who can pass it to
 * awaitNetwork as the known state.
 */
#include "transport/network.h"

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <utility>

namespace kv::transport {
namespace {

bool isGlobalUnicast4(const std::uint8_t* a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;          // unspecified
  if (a[0] == 127) return false;                                               // loopback
  // Matches first bytes 224 to 239. 240 and above pass here, so the broadcast address needs its
  // own test below.
  if ((a[0] & 0xf0) == 0xe0) return false;                                     // multicast
  if (a[0] == 169 && a[1] == 254) return false;                                // link-local
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
  return true;
}

bool isGlobalUnicast6(const std::uint8_t* a) {
  if (std::equal(a, a + 12, kIPv4MappedPrefix)) return isGlobalUnicast4(a + 12);
  bool zeroHead = std::all_of(a, a + 15, [](std::uint8_t b) { return b == 0; });
  if (zeroHead && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  if (a[0] == 0xff) return false;                            // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf is refused while fec0
  // passes.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;   // link-local
  return true;
}

// A prefix length in plain decimal no larger than `bits`.
bool validPrefix(std::string_view text, int bits) {
  // Three digits keep `value` at 999 or less, so the sum below cannot overflow.
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= bits;
}

// Runs detached and outlives the call that starts it, so everything it needs is passed by value
// and kept in the coroutine.
boost::asio::awaitable<void> watchNetwork(ContextPtr ctx, Clock::duration period, NetworkSnapshot snapshot,
                                          std::shared_ptr<NetworkChanges> changes, NetworkState previous,
                                          bool baselineMissing) {
  // Ticks keep their cadence; ticks missed while a snapshot ran are dropped.
  Clock::time_point next = Clock::now() + period;
  while (!ctx->done()) {
    if (co_await sleepFor(*ctx, next - Clock::now())) break;
    next += period;
    // With a 5 s period, a tick due at 15 s but reached at 22 s first moves `next` to 20; that has
    // passed, so it becomes 27.
    if (Clock::time_point now = Clock::now(); next <= now) next = now + period;

    NetworkState current;
    // `previous` stays as it was, so the next good snapshot is compared with the last good one.
    if (snapshot(&current)) continue;
    // Without a baseline `previous` is still empty, and comparing against it would report a change
    // that nobody observed.
    if (baselineMissing) {
      previous = std::move(current);
      baselineMissing = false;
      continue;
    }
    if (current == previous) continue;
    // Copied before the move below, because the next tick still needs the value.
    previous = current;
    // The only writer: discarding the unread state always leaves room.
    changes->pushLatest(std::move(current));
  }
}

boost::asio::awaitable<void> waitForChange(ContextPtr attempt, std::shared_ptr<NetworkChanges> changes,
                                           std::shared_ptr<BoundedQueue<std::optional<NetworkState>>> result) {
  std::optional<NetworkState> change;
  while (!change) {
    co_await changes->ready(*attempt);
    // Once the attempt has ended, a waiting change is left for the next reader.
    if (attempt->done()) break;
    // May come back empty if another reader took the state first; the loop then waits again.
    change = changes->tryPop();
  }
  if (change) attempt->cancel();
  // Pushed even when empty, since finish() waits for an element whichever way the attempt ended.
  result->tryPush(std::move(change));
}

// States that are not ready are consumed and dropped. `ctx` and `changes` are held by reference
// and must outlive the wait.
boost::asio::awaitable<Error> awaitReady(Context& ctx, bool ready, NetworkChanges& changes) {
  while (!ready) {
    if (co_await changes.ready(ctx)) break;
    if (ctx.done()) break;
    if (std::optional<NetworkState> change = changes.tryPop()) ready = change->ready;
  }
  co_return ctx.err();
}

}  // namespace

Error currentNetwork(NetworkState* out) {
  std::vector<NetworkInterface> interfaces;
  if (std::error_code ec = listInterfaces(interfaces)) {
    return Error::fromCode(boost::system::error_code(ec.value(), boost::system::system_category()));
  }
  *out = networkFingerprint(interfaces);
  return {};
}

std::shared_ptr<NetworkChanges> networkChanges(const ContextPtr& ctx, Clock::duration period,
                                               NetworkSnapshot snapshot) {
  auto changes = std::make_shared<NetworkChanges>(1);
  NetworkState initial;
  // Taken before the task starts, so a change during the first period is still noticed.
  bool failed = static_cast<bool>(snapshot(&initial));
  boost::asio::co_spawn(ctx->executor(),
                        watchNetwork(ctx, period, std::move(snapshot), changes, std::move(initial), failed),
                        boost::asio::detached);
  return changes;
}

NetworkAttempt networkAttempt(const ContextPtr& parent, std::shared_ptr<NetworkChanges> changes) {
  NetworkAttempt attempt{Context::child(parent), std::make_shared<BoundedQueue<std::optional<NetworkState>>>(1)};
  // The task shares ownership of the context and both queues, so it does not depend on the
  // returned struct staying alive.
  boost::asio::co_spawn(parent->executor(), waitForChange(attempt.context, std::move(changes), attempt.result),
                        boost::asio::detached);
  return attempt;
}

// Reads its members again after suspending, so the NetworkAttempt must live until the awaited call
// completes.
boost::asio::awaitable<std::optional<NetworkState>> NetworkAttempt::finish() const {
  cancel();
  // The waiting task answers every ended attempt, so this wait cannot hang;
  // it runs under a context of its own because the caller's may have ended.
  ContextPtr waiting = Context::background(context->executor());
  co_await result->ready(*waiting);
  // The outer optional says whether an element was there, the inner one whether the network
  // changed.
  std::optional<std::optional<NetworkState>> taken = result->tryPop();
  co_return taken ? std::move(*taken) : std::nullopt;
}

boost::asio::awaitable<Error> awaitNetwork(Context& ctx, const NetworkState& known, NetworkChanges& changes) {
  // Only the flag is read, and at once, so the caller's state need not
  // outlive the wait.
  return awaitReady(ctx, known.ready, changes);
}

bool addressCounts(std::string_view prefixed) {
  std::size_t slash = prefixed.find('/');
  // Leaves room for the terminator that inet_pton needs after the copied address.
  if (slash == std::string_view::npos || slash >= INET6_ADDRSTRLEN) return false;
  char address[INET6_ADDRSTRLEN];
  prefixed.copy(address, slash);
  address[slash] = '\0';
  std::string_view prefix = prefixed.substr(slash + 1);
  std::uint8_t bytes[16];
  if (inet_pton(AF_INET, address, bytes) == 1) {
    return validPrefix(prefix, 32) && isGlobalUnicast4(bytes);
  }
  if (inet_pton(AF_INET6, address, bytes) == 1) {
    return validPrefix(prefix, 128) && isGlobalUnicast6(bytes);
  }
  return false;
}

NetworkState networkFingerprint(const std::vector<NetworkInterface>& interfaces) {
  std::vector<std::string> entries;
  for (const NetworkInterface& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const std::string& address : iface.addresses) {
      if (!addressCounts(address)) continue;
      entries.push_back(std::to_string(iface.index) + ':' + address);
    }
  }
  // std::string compares as unsigned bytes, which is the order the key needs.
  std::sort(entries.begin(), entries.end());
  NetworkState state;
  state.ready = !entries.empty();
  for (const std::string& entry : entries) {
    if (!state.key.empty()) state.key += '|';
    state.key += entry;
  }
  return state;
}

}  // namespace kv::transport
