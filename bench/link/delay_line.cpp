// A delay line between two TAP devices: every frame read from one is written
// to the other `delay` microseconds later, in both directions, in order.
//
//   bench_link_delay_line TAP_A TAP_B DELAY_US
//
// The link benchmark puts it in the middle of its shaped path (each TAP in a
// bridge with one side's cable), because this kernel has no delaying qdisc.
// The devices must exist (`ip tuntap add ... mode tap`). Prints "ready" once
// both are open, and ends when its standard input closes. Each direction
// holds at most kHeldMax frames; a frame beyond that is dropped, as a full
// line card would.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameMax = 65536;
constexpr std::size_t kHeldMax = 100000;
constexpr int kFramesPerWake = 64;  // per device and turn, so neither direction starves the other

struct Frame {
  Clock::time_point due;
  std::vector<unsigned char> bytes;
};

struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Frame> held;
  unsigned long dropped = 0;
};

int openTap(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void takeIn(Direction& d, Clock::duration delay) {
  unsigned char buffer[kFrameMax];
  for (int i = 0; i < kFramesPerWake; ++i) {
    const ssize_t n = ::read(d.from, buffer, sizeof buffer);
    if (n <= 0) return;
    if (d.held.size() >= kHeldMax) {
      ++d.dropped;
      continue;
    }
    d.held.push_back(Frame{Clock::now() + delay, std::vector<unsigned char>(buffer, buffer + n)});
  }
}

void letOut(Direction& d, Clock::time_point now) {
  while (!d.held.empty() && d.held.front().due <= now) {
    const Frame& frame = d.held.front();
    if (::write(d.to, frame.bytes.data(), frame.bytes.size()) < 0 && errno == EAGAIN) return;
    d.held.pop_front();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TAP_A TAP_B DELAY_US\n", argv[0]);
    return 2;
  }
  const auto delay = std::chrono::microseconds(std::strtoll(argv[3], nullptr, 10));
  const int a = openTap(argv[1]);
  const int b = openTap(argv[2]);
  if (a < 0 || b < 0) {
    std::perror("tap");
    return 1;
  }
  Direction ab{a, b, {}, 0};
  Direction ba{b, a, {}, 0};
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    const Clock::time_point now = Clock::now();
    letOut(ab, now);
    letOut(ba, now);
    Clock::time_point next = Clock::time_point::max();
    for (const Direction* d : {&ab, &ba}) {
      if (!d->held.empty() && d->held.front().due < next) next = d->held.front().due;
    }
    timespec wait{1, 0};
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count();
      wait.tv_sec = left > 0 ? left / 1000000000 : 0;
      wait.tv_nsec = left > 0 ? left % 1000000000 : 0;
    }
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::ppoll(fds, 3, &wait, nullptr) < 0 && errno != EINTR) break;
    if (fds[2].revents != 0) {
      char ignored[64];
      if (::read(STDIN_FILENO, ignored, sizeof ignored) <= 0) break;
    }
    if (fds[0].revents & POLLIN) takeIn(ab, delay);
    if (fds[1].revents & POLLIN) takeIn(ba, delay);
  }
  std::fprintf(stderr, "delay line: dropped %lu / %lu frames\n", ab.dropped, ba.dropped);
  return 0;
}
