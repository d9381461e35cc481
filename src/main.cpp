// pibench: estimates pi by the midpoint rule over an OpenMP team and reports
// how long that took.
#include <omp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "integration.h"
#include "parse.h"
#include "report.h"
#include "team_warning.h"
#include "version.h"

int main(int argc, char** argv) {
  // Alone, --version; with a second argument it is a step count like any text.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    errno = 0;
    std::fputs(version_text("pibench").c_str(), stdout);
    return finish_output("pibench");
  }
  if (argc < 3) {
    std::fputs("usage: pibench STEPS THREADS\n", stderr);
    return 2;
  }
  const parse_result steps_read = parse_int32_read(argv[1]);
  const parse_result threads_read = parse_int32_read(argv[2]);
  // Before the run, which may be long; the report stays as it is.
  std::fputs((argument_note("pibench", "STEPS", argv[1], steps_read) +
              argument_note("pibench", "THREADS", argv[2], threads_read))
                 .c_str(),
             stderr);
  const std::int64_t step_count = steps_read.value;
  const auto thread_count = static_cast<std::int32_t>(threads_read.value);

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
  std::fputs(team_warning("pibench", thread_count, team_size, omp_get_num_procs(),
                          load_average_15(), dynamic_rule_in_use())
                 .c_str(),
             stderr);
  return status;
}
