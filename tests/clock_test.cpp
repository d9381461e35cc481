/*
 * Checks tick readings across a real sleep, then their difference on plain, equal and wrapped
 * values.
 */
#include "clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

// Elapsed time goes on while the process sleeps; processor time would not.
TEST(ticks, advance_across_a_sleep) {
  const std::int32_t before = ticks_since_start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::int32_t after = ticks_since_start();
  EXPECT_GE(before, 0);
  // No upper bound, since a sleep may overrun.
  EXPECT_GE(tick_difference(after, before), 200);
}

TEST(ticks, difference_survives_a_wrap) {
  constexpr std::int32_t max = 2147483647;
  constexpr std::int32_t min = -max - 1;
  EXPECT_EQ(tick_difference(1500, 250), 1250);
  EXPECT_EQ(tick_difference(250, 250), 0);
  // Four ticks reach max, one more wraps to min, five reach min + 5: 10.
  EXPECT_EQ(tick_difference(min + 5, max - 4), 10);
}

}  // namespace
