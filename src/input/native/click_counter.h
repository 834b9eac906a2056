#pragma once

// Click counting shared by the native implementations that carry a click
// count on their mouse events. A press continues the latest press's count
// (up to a triple click) when it uses the same button, comes within the
// double-click interval and lies less than 5 points away; otherwise the
// count starts again at 1. Releases carry the count of the latest press.

#include <cstdint>

namespace kv::input {

class ClickCounter {
 public:
  // Records a press and returns its click count (1 to 3). `now` and
  // `interval` are seconds on one clock.
  std::int32_t press(std::int32_t button, double x, double y, double now, double interval) {
    const double dx = x - lastPointX_;
    const double dy = y - lastPointY_;
    if (button == lastButton_ && interval > now - lastDown_ && dx * dx + dy * dy < 25) {
      clicks_ = clicks_ + 1 < 3 ? clicks_ + 1 : 3;
    } else {
      clicks_ = 1;
    }
    lastButton_ = button;
    lastDown_ = now;
    lastPointX_ = x;
    lastPointY_ = y;
    return clicks_;
  }

  std::int32_t clicks() const { return clicks_; }

 private:
  std::int32_t lastButton_ = -1;
  std::int32_t clicks_ = 1;
  double lastDown_ = 0;
  double lastPointX_ = 0;
  double lastPointY_ = 0;
};

}  // namespace kv::input
