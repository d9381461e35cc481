// The run's tick clock: elapsed time, whatever the threads are doing.
#pragma once

#include <cstdint>

// Whole milliseconds of the monotonic clock since the process started, the
// low 32 bits as a signed value (it wraps after about 24.8 days).
std::int32_t ticks_since_start();

// end - start on the 32-bit tick counter, correct across one wrap.
std::int32_t tick_difference(std::int32_t end, std::int32_t start);
