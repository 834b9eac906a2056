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

#include "common/base64.h"
#include "transport/api.h"
#include "transport/ipc_output.h"
#include "transport/protocol/identity.h"
#include "transport/session/connect.h"
#include "unit/transport/devservice_fixture.h"
#include "unit/transport/namespace_fixture.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace kv::transport;

namespace {

const std::string kSession = "ses_" + std::string(48, 'd');
const std::string kHostToken = "kvd_" + std::string(48, 'h');
const std::string kViewerToken = "kvd_" + std::string(48, 'v');
const std::string kHostSeed(32, '\x61');
const std::string kViewerSeed(32, '\x62');

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "direct_connect: %s\n", what.c_str());
  std::exit(1);
}

std::string publicKeyOf(const std::string& seed) {
  KeyHandle key;
  PublicKey raw{};
  if (ed25519FromSeed({reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()}, key) ||
      ed25519PublicKey(key.get(), raw)) {
    fail("key");
  }
  return std::string(raw.begin(), raw.end());
}

Config side(const std::string& origin, bool host) {
  Config cfg;
  cfg.Server = origin;
  cfg.Token = host ? kHostToken : kViewerToken;
  cfg.Session = kSession;
  cfg.Host = host;
  return cfg;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using kv::transport::testing::ip;
  int attempts = argc > 1 ? std::atoi(argv[1]) : 20;
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) fail("needs root for a private network namespace");
  if (kv::transport::testing::interfaceNames() != std::vector<std::string>{"lo"}) fail("namespace not fresh");
  if (!ip({"link", "set", "lo", "up"}) || !ip({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}) ||
      !ip({"addr", "add", "10.77.0.1/24", "dev", "kv0"}) || !ip({"addr", "add", "10.77.0.2/24", "dev", "kv1"}) ||
      !ip({"link", "set", "kv0", "up"}) || !ip({"link", "set", "kv1", "up"})) {
    fail("namespace set-up");
  }
  kv::transport::testing::DevService service({kSession + ":" + kHostToken + ":" + kViewerToken});
  if (!service.running()) fail("development service did not start");
  int devNull = ::open("/dev/null", O_WRONLY);
  setOutputFd(devNull);  // the candidates traces

  std::vector<double> connects, roundTrips;
  asio::io_context io;
  ContextPtr root = Context::background(io.get_executor());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (bool host : {true, false}) {
          std::string key = kv::base64::encode(publicKeyOf(host ? kHostSeed : kViewerSeed));
          if (Error err = co_await api(root, "me/transport-key", "POST", R"({"publicKey":")" + key + R"("})",
                                       side(service.origin(), host))) {
            fail(err.message());
          }
        }
        for (int i = 0; i < attempts; ++i) {
          auto start = Clock::now();
          co_await api(root, "sessions/" + kSession + "/transport", "GET", std::nullopt, side(service.origin(), false));
          roundTrips.push_back(ms(Clock::now() - start));

          start = Clock::now();
          const Config hostConfig = side(service.origin(), true), viewerConfig = side(service.origin(), false);
          RoutePlan hostPlan(hostConfig), viewerPlan(viewerConfig);
          auto [h, v] = co_await (connect(root, kHostSeed, hostConfig, hostPlan) &&
                                  connect(root, kViewerSeed, viewerConfig, viewerPlan));
          double elapsed = ms(Clock::now() - start);
          if (h.route != Route::Direct || v.route != Route::Direct) {
            fail("not direct: " + h.err.message() + v.err.message());
          }
          connects.push_back(elapsed);
          h.channel->close();
          v.channel->close();
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  std::printf("direct connect over %d attempts: p50 %.1f ms, worst %.1f ms; metadata GET round trip p50 %.2f ms\n",
              attempts, median(connects), *std::max_element(connects.begin(), connects.end()), median(roundTrips));
  return 0;
}
