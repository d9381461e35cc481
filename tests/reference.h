// The plain ascending midpoint loop, written out independently of the
// kernel, for the tests to compare against.
#pragma once

#include <cstdint>

inline double reference_from(double s, std::int64_t begin, std::int64_t end, double width) {
  for (std::int64_t i = begin; i < end; ++i) {
    const double x = (static_cast<double>(i) + 0.5) * width;
    s += 4.0 / (x * x + 1.0);
  }
  return s;
}

inline double reference_sum(std::int64_t begin, std::int64_t end, double width) {
  return reference_from(0.0, begin, end, width);
}
