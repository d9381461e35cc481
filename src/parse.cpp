#include "parse.h"

#include <limits>

namespace {

// The C locale's white space, which is what atoi skips; <cctype> would follow
// the process locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// atoi's grammar, saturating at min and max.
parse_result parse_saturating(const char* text, std::int64_t min, std::int64_t max) {
  const char* p = text;
  while (is_space(*p)) {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The largest magnitude of the sign read; past it the value can only
  // saturate, so it stops growing (the digits are still read) and never
  // overflows.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  const char* digits = p;
  std::uint64_t magnitude = 0;
  for (; is_digit(*p); ++p) {
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    if (magnitude > limit || magnitude > (limit - digit) / 10) {
      magnitude = limit + 1;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (magnitude > limit) {
    return {negative ? min : max, parse_saturated};
  }
  // A trailing newline or blank, as a script may leave, still reads whole.
  const bool read_digits = p != digits;
  while (is_space(*p)) {
    ++p;
  }
  const parse_status status = read_digits && *p == '\0' ? parse_whole : parse_partial;
  // Two's complement: the negation of a magnitude up to 2^63 is exact.
  return {
      negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude),
      status};
}

}  // namespace

parse_result parse_int32_read(const char* text) {
  return parse_saturating(text, std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max());
}

parse_result parse_int64_read(const char* text) {
  return parse_saturating(text, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max());
}

std::int32_t parse_int32(const char* text) {
  return static_cast<std::int32_t>(parse_int32_read(text).value);
}

std::int64_t parse_int64(const char* text) { return parse_int64_read(text).value; }

bool omp_env_false(const char* text) {
  if (text == nullptr) {
    return false;
  }
  const char* p = text;
  while (is_space(*p)) {
    ++p;
  }
  for (const char* word = "false"; *word != '\0'; ++word, ++p) {
    // ASCII case folding, independent of the locale.
    const char c = *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
    if (c != *word) {
      return false;
    }
  }
  while (is_space(*p)) {
    ++p;
  }
  return *p == '\0';
}
