// libFuzzer target: parse_int32 and parse_int64 on arbitrary bytes must stay
// inside their string, never overflow (the sanitizers watch both) and agree
// with strtoll, clamped to the signed 32-bit range for parse_int32; how they
// say the text was read must agree with where strtoll stopped.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "parse.h"

namespace {

// atoi's grammar through the C library: strtoll in base 10, in the C locale,
// skips the same white space and takes the same sign and digits, and
// saturates at the 64-bit ends.
std::int32_t reference(const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) {
    return INT32_MAX;
  }
  if (value < INT32_MIN) {
    return INT32_MIN;
  }
  return static_cast<std::int32_t>(value);
}

// How strtoll read the text, as the parse must say: saturated past the
// range, whole when only white space follows the number, partial otherwise.
parse_status reference_status(const char* text, long long min, long long max) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno == ERANGE || value < min || value > max) {
    return parse_saturated;
  }
  if (end == text) {
    return parse_partial;
  }
  while (std::isspace(static_cast<unsigned char>(*end)) != 0) {
    ++end;
  }
  return *end == '\0' ? parse_whole : parse_partial;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the bytes and a terminator, on the heap, so that a read past the
  // end is caught.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  if (parse_int32(text.data()) != reference(text.data())) {
    std::abort();
  }
  // strtoll saturates at the 64-bit ends, as parse_int64 does.
  if (parse_int64(text.data()) != std::strtoll(text.data(), nullptr, 10)) {
    std::abort();
  }
  if (parse_int32_read(text.data()).status != reference_status(text.data(), INT32_MIN, INT32_MAX)) {
    std::abort();
  }
  if (parse_int64_read(text.data()).status != reference_status(text.data(), INT64_MIN, INT64_MAX)) {
    std::abort();
  }
  return 0;
}
