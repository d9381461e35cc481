// pibench: estimates pi by the midpoint rule over an OpenMP team and reports
// how long that took.
#include <omp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "integration.h"
#include "parse.h"

namespace {

// time_t is 64-bit here; the report keeps the 32-bit readings' format.
int low_32_bits(std::time_t t) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(t)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: pibench STEPS THREADS\n", stderr);
    return 2;
  }
  const std::int64_t step_count = parse_int32(argv[1]);
  const std::int32_t thread_count = parse_int32(argv[2]);

  // step_count 0 gives +inf here and a NaN estimate: the report shows it as is.
  integration_block block{step_count, 1.0 / static_cast<double>(step_count), 0.0};

  // The timed interval includes the OpenMP set-up and the team's creation.
  const std::int32_t tick_start = ticks_since_start();
  const std::time_t calendar_start = std::time(nullptr);
  omp_set_dynamic(1);
  omp_set_num_threads(thread_count);
#pragma omp parallel
  integration_worker(block);
  const double pi_estimate = block.sum * block.step_width;
  const std::time_t calendar_end = std::time(nullptr);
  const std::int32_t tick_end = ticks_since_start();

  const double wall_elapsed = std::difftime(calendar_end, calendar_start);
  const double tick_elapsed = tick_difference(tick_end, tick_start) / 1000.0;

  errno = 0;
  std::printf("The value of PI is %15.12f\n", pi_estimate);
  std::printf("The time to calculate PI was %2.2f seconds (%d, %d)\n", wall_elapsed,
              low_32_bits(calendar_start), low_32_bits(calendar_end));
  std::printf("The time to calculate PI was %2.2f seconds (%d, %d)\n", tick_elapsed, tick_start,
              tick_end);
  // A lost report must not look like a successful run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    const int error = errno;
    std::fprintf(stderr, "pibench: write error: %s\n",
                 error != 0 ? std::strerror(error) : "unknown error");
    return 1;
  }
  return 0;
}
