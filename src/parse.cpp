#include "parse.h"

#include <limits>

namespace {

// The C locale's white space, which is what atoi skips; <cctype> would follow
// the process locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int32_t parse_int32(const char* text) {
  constexpr std::int64_t max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int32_t>::min();

  const char* p = text;
  while (is_space(*p)) {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Once the magnitude passes 2^31 it can only saturate, so stop growing it
  // (but keep reading digits) and the 64-bit accumulator never overflows.
  std::int64_t magnitude = 0;
  for (; is_digit(*p); ++p) {
    if (magnitude <= max) {
      magnitude = magnitude * 10 + (*p - '0');
    }
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > max) {
    return static_cast<std::int32_t>(max);
  }
  if (value < min) {
    return static_cast<std::int32_t>(min);
  }
  return static_cast<std::int32_t>(value);
}
