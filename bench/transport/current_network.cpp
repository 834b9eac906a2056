// Cost of one network snapshot: the work the watcher does every period (one
// interface enumeration, the fingerprint). Only reads the interface list.
//
//   bench_transport_current_network [iterations]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "transport/network.h"

// Takes snapshots into one reused state, first untimed and then timed one by one, and prints the
// spread along with the key size and readiness of the last. Any failed snapshot ends the run with
// status 1.
int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
  // Text that is not a number parses as 0 and becomes 10, so the samples are never empty when
  // indexed below.
  iterations = std::clamp(iterations, 10L, 1000000L);

  kv::transport::NetworkState state;
  // Warm-up calls, kept out of the figures.
  for (int i = 0; i < 50; ++i) {
    if (kv::transport::Error err = kv::transport::currentNetwork(&state)) {
      std::fprintf(stderr, "snapshot failed: %s\n", err.message().c_str());
      return 1;
    }
  }

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(iterations));
  Clock::time_point total = Clock::now();
  for (long i = 0; i < iterations; ++i) {
    Clock::time_point start = Clock::now();
    kv::transport::Error err = kv::transport::currentNetwork(&state);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (err) return 1;
  }
  // Spans the whole loop, so the mean also carries the clock reads and the storing of samples.
  double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - total).count();
  std::sort(micros.begin(), micros.end());
  // Rounds down to a sample in the sorted list: with 5000, the median is index 2499 and p99 is
  // 4949.
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  std::printf(
      "currentNetwork: %ld calls, mean %.1f us, median %.1f us, p99 %.1f us, min %.1f us (key %zu bytes, ready %s)\n",
      iterations, elapsed / static_cast<double>(iterations), at(0.5), at(0.99), micros.front(), state.key.size(),
      state.ready ? "true" : "false");
  return 0;
}
