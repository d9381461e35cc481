#include "parse.h"

#include <limits>
#include <string>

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

std::string argument_note(const char* program, const char* name, const char* text,
                          const parse_result& read) {
  if (read.status == parse_whole) {
    return "";
  }
  // A long argument is quoted in part, so that the note stays a line to
  // read: its first characters, a UTF-8 sequence counting as one (and any
  // other byte as one of its own).
  constexpr int quoted_at_most = 60;
  std::string quoted;
  int characters = 0;
  int to_follow = 0;  // the bytes still to come of a UTF-8 sequence
  for (const char* p = text; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (to_follow > 0 && (byte & 0xc0) == 0x80) {
      --to_follow;
    } else {
      to_follow = byte >= 0xf8 ? 0 : byte >= 0xf0 ? 3 : byte >= 0xe0 ? 2 : byte >= 0xc0 ? 1 : 0;
      if (++characters > quoted_at_most) {
        quoted += "\xe2\x80\xa6";  // U+2026, the ellipsis, in UTF-8
        break;
      }
    }
    if (*p == '"' || *p == '\\') {
      quoted += '\\';
      quoted += *p;
    } else if (*p == '\n') {
      quoted += "\\n";
    } else if (*p == '\t') {
      quoted += "\\t";
    } else if (*p == '\r') {
      quoted += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr const char* hex = "0123456789abcdef";
      quoted += "\\x";
      quoted += hex[byte >> 4];
      quoted += hex[byte & 0xf];
    } else {
      quoted += *p;
    }
  }
  const std::string value = std::to_string(read.value);
  return std::string(program) + ": note: " + name + " \"" + quoted + "\" " +
         (read.status == parse_saturated ? "is past " + value + " and was read as "
                                         : "was read as ") +
         value + "\n";
}
