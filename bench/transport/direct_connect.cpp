// Time from `connect` to a secured channel on the direct route: host and
// viewer start together inside a private network namespace (a veth pair with
// two 10.x addresses, loopback up, the development service on the
// namespace's 127.0.0.1). Needs root.
//
//   bench_transport_direct_connect [attempts]   (default 20)
//
// Prints the median and worst time until both sides hold the channel, and
// the median round trip of one metadata GET for comparison: an attempt makes
// one POST each, plus a GET when a side's record is read before the peer
// has published its candidates.

#include <fcntl.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/devservice_fixture.h"
#include "support/namespace_fixture.h"
#include "transport/api.h"
#include "transport/host_output.h"
#include "transport/session/connect.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace kv::transport;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "direct_connect: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kv::transport::testing;
  fixtureFailure = fail;
  int attempts = argc > 1 ? std::atoi(argv[1]) : 20;
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) fail("needs root for a private network namespace");
  if (interfaceNames() != std::vector<std::string>{"lo"}) fail("namespace not fresh");
  if (!setUpVethPair().empty()) fail("namespace set-up");
  DevService service({sessionSpec()});
  if (!service.running()) fail("development service did not start");
  int devNull = ::open("/dev/null", O_WRONLY);
  HostOutput hostOutput(devNull, {}), viewerOutput(devNull, {});  // the candidates traces

  std::vector<double> connects, roundTrips;
  ContextPtr root;
  bool finished = runLoop(
      root,
      [&]() -> asio::awaitable<void> {
        co_await registerKeys(root, service.origin());
        for (int i = 0; i < attempts; ++i) {
          auto start = Clock::now();
          co_await api(root, "sessions/" + kSessionId + "/transport", "GET", std::nullopt,
                       *sideAccess(service.origin(), false));
          roundTrips.push_back(ms(Clock::now() - start));

          start = Clock::now();
          RoutePlan hostPlan(sideConfig(service.origin(), true)), viewerPlan(sideConfig(service.origin(), false));
          auto [h, v] = co_await (
              connect(root, sideIdentity(true), sideAccess(service.origin(), true), hostPlan, hostOutput) &&
              connect(root, sideIdentity(false), sideAccess(service.origin(), false), viewerPlan, viewerOutput));
          double elapsed = ms(Clock::now() - start);
          if (h.route != Route::Direct || v.route != Route::Direct) {
            fail("not direct: " + h.err.message() + v.err.message());
          }
          connects.push_back(elapsed);
          h.channel->close();
          v.channel->close();
        }
      },
      std::chrono::seconds(60 + 30 * attempts));
  if (!finished) fail("attempts did not finish in time");
  std::printf("direct connect over %d attempts: p50 %.1f ms, worst %.1f ms; metadata GET round trip p50 %.2f ms\n",
              attempts, median(connects), *std::max_element(connects.begin(), connects.end()), median(roundTrips));
  return 0;
}
