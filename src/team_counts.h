// The counts that the team warnings and the placement checks state alike:
// the team a request stands for, and processors in words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

// The team size a request stands for: the runtime runs one thread for a
// request below 1.
inline int threads_asked(std::int32_t thread_count) { return std::max(thread_count, 1); }

// "4 processors", "1 processor".
inline std::string processors_text(int count) {
  return std::to_string(count) + (count == 1 ? " processor" : " processors");
}
