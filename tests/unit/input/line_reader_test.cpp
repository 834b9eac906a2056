/*
 * Checks that a readable stop descriptor ends a LineReader, both with lines left to hand out and
 * while it waits for input. Real pipes stand for the input and the stop signal.
 */
#include "input/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace kv::input {
namespace {

// Owns both ends of a pipe. Declared before the reader, it is destroyed after it, so the
// descriptors outlive their user.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    for (int fd : fds_) ::close(fd);
  }
  int reader() const { return fds_[0]; }
  void write(std::string_view bytes) const {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(LineReader, AStopEndsTheInputEvenWithLinesBuffered) {
  Pipe input, stop;
  LineReader reader(input.reader(), stop.reader());
  input.write("one\ntwo\nthree\n");
  std::string_view line;
  ASSERT_TRUE(reader.next(&line));
  EXPECT_EQ(line, "one");
  // Two and three are still unread, so the reader has to look at the stop before it hands out
  // another line.
  stop.write("x");
  EXPECT_FALSE(reader.next(&line));
  EXPECT_FALSE(reader.next(&line));  // and stays ended
}

TEST(LineReader, AStopWakesAReaderWaitingForInput) {
  Pipe input, stop;
  LineReader reader(input.reader(), stop.reader());
  const auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.write("x");
  });
  std::string_view line;
  EXPECT_FALSE(reader.next(&line));  // the input never ends by itself
  stopper.join();
  // The stop comes after 50 ms. The wide limit only tells a wake-up from a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kv::input
