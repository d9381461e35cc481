// pibench: estimates pi by the midpoint rule over an OpenMP team and reports
// how long that took.
#include <omp.h>

#include <cstdint>
#include <cstdio>

#include "integration.h"
#include "parse.h"
#include "report.h"
#include "team_warning.h"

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
  run_timing timing{};
  start_timing(timing);
  omp_set_dynamic(1);
  omp_set_num_threads(thread_count);
  int team_size = 0;
#pragma omp parallel
  {
#pragma omp master
    team_size = omp_get_num_threads();
    integration_worker(block);
  }
  const double pi_estimate = block.sum * block.step_width;
  stop_timing(timing);

  const int status = write_report("pibench", pi_estimate, timing);
  // A team smaller than asked is still reported, but not in silence.
  std::fputs(
      team_warning("pibench", thread_count, team_size, omp_get_num_procs(), load_average_15())
          .c_str(),
      stderr);
  return status;
}
