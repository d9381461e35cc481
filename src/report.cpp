/*
 * Takes readings of two clocks around a run and prints the estimate with both elapsed times. The
 * caller runs start_timing, the work, stop_timing, then write_report, which ends in finish_output
 * so that its status tells whether the output got through.
 */
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"

namespace {

// time_t is 64-bit here; the report keeps the 32-bit readings' format.
int low_32_bits(std::time_t t) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(t)); }

}  // namespace

void start_timing(run_timing& timing) {
  timing.tick_start = ticks_since_start();
  timing.calendar_start = std::time(nullptr);
}

void stop_timing(run_timing& timing) {
  timing.calendar_end = std::time(nullptr);
  timing.tick_end = ticks_since_start();
}

int write_report(const char* program, double pi_estimate, const run_timing& timing) {
  const double wall_elapsed = std::difftime(timing.calendar_end, timing.calendar_start);
  const double tick_elapsed = tick_difference(timing.tick_end, timing.tick_start) / 1000.0;

  // Cleared so that the errno finish_output reads after a failure is not left over from earlier
  // work.
  errno = 0;
  std::printf("The value of PI is %15.12f\n", pi_estimate);
  std::printf("The time to calculate PI was %2.2f seconds (%d, %d)\n", wall_elapsed,
              low_32_bits(timing.calendar_start), low_32_bits(timing.calendar_end));
  std::printf("The time to calculate PI was %2.2f seconds (%d, %d)\n", tick_elapsed,
              timing.tick_start, timing.tick_end);
  return finish_output(program);
}

// The ferror test also catches a write that failed earlier, even when this flush succeeds.
int finish_output(const char* program) {
  // A lost report must not look like a successful run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    // Saved first, since the fprintf below may change errno.
    const int error = errno;
    std::fprintf(stderr, "%s: write error: %s\n", program,
                 error != 0 ? std::strerror(error) : "unknown error");
    return 1;
  }
  return 0;
}
