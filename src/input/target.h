#pragma once

// Event positions are fractions of the target rectangle, the part of the
// global display space fixed for the run by the command line.

namespace kv::input {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct Point {
  double x = 0;
  double y = 0;
};

// 0 is the first and 1 the last point of each axis.
inline Point targetPoint(const Rect& r, double fx, double fy) {
  return {r.x + fx * (r.width - 1), r.y + fy * (r.height - 1)};
}

}  // namespace kv::input
