/*
 * Counts milliseconds from a start point fixed at static initialisation as a wrapping 32-bit
 * value, and subtracts two such values.
 */
#include "clock.h"

#include <chrono>

namespace {

// Taken during static initialisation, so before main runs.
const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();

}  // namespace

std::int32_t ticks_since_start() {
  const auto elapsed = std::chrono::steady_clock::now() - process_start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ms));
}

// Subtracting as unsigned makes the wrap well defined: from 2147483647 to -2147483648 is 1.
std::int32_t tick_difference(std::int32_t end, std::int32_t start) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(end) -
                                   static_cast<std::uint32_t>(start));
}
