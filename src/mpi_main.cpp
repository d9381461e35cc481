// pibench-mpi: pibench across MPI ranks, an OpenMP team in each. Rank 0
// reports; the other ranks only compute.
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mpi_exit.h"
#include "mpi_place.h"
#include "mpi_sum.h"
#include "parse.h"
#include "report.h"
#include "team_warning.h"
#include "version.h"

namespace {

// Under SimGrid's SMPI the tick clock is the simulator's (MPI_Wtime, seconds
// since the simulation began), in whole milliseconds like the real one's:
// real time there would time the simulator, not the simulated cluster.
void simulated_ticks([[maybe_unused]] std::int32_t& ticks) {
#if defined(PIBENCH_SMPI)
  ticks = static_cast<std::int32_t>(MPI_Wtime() * 1000.0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Alone, --version, without starting MPI: the library's version may be
  // asked before MPI_Init. With a second argument it is a step count.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    char library[MPI_MAX_LIBRARY_VERSION_STRING] = {};
    int length = 0;
    MPI_Get_library_version(library, &length);
    std::string first_line(library);
    first_line.resize(std::min(first_line.size(), first_line.find_first_of("\r\n")));
    errno = 0;
    std::fputs(version_text("pibench-mpi", first_line.c_str()).c_str(), stdout);
    return finish_output("pibench-mpi");
  }
  // Only the initial thread calls MPI, outside the parallel region. SMPI
  // grants no more than MPI_THREAD_SINGLE, which is then enough: a simulated
  // rank's team runs between its MPI calls, as a real one's does.
#if defined(PIBENCH_SMPI)
  constexpr int level_needed = MPI_THREAD_SINGLE;
#else
  constexpr int level_needed = MPI_THREAD_FUNNELED;
#endif
  int provided = MPI_THREAD_SINGLE;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
    std::fputs("pibench-mpi: MPI could not start\n", stderr);
    return 1;
  }
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (provided < level_needed) {
    if (rank == 0) {
      std::fputs("pibench-mpi: this MPI cannot run alongside OpenMP threads\n", stderr);
    }
    keep_mpi_components_loaded();
    MPI_Finalize();
    return 1;
  }
  if (argc < 3) {
    if (rank == 0) {
      std::fputs("usage: pibench-mpi STEPS THREADS\n", stderr);
    }
    keep_mpi_components_loaded();
    MPI_Finalize();
    return 2;
  }
  // Past pibench's 32 bits: a cluster needs more steps to be timed.
  const parse_result steps_read = parse_int64_read(argv[1]);
  const parse_result threads_read = parse_int32_read(argv[2]);
  // Before the run, which a saturated step count makes centuries long.
  if (rank == 0) {
    std::fputs((argument_note("pibench-mpi", "STEPS", argv[1], steps_read) +
                argument_note("pibench-mpi", "THREADS", argv[2], threads_read))
                   .c_str(),
               stderr);
  }
  const std::int64_t step_count = steps_read.value;
  const auto thread_count = static_cast<std::int32_t>(threads_read.value);
  // An explicit OMP_DYNAMIC=false keeps every team as asked, as a user
  // comparing layouts wants; otherwise, as pibench, the runtime may cut it.
  const dynamic_rule rule =
      omp_env_false(std::getenv("OMP_DYNAMIC")) ? dynamic_off : dynamic_rule_in_use();
  const double step_width = 1.0 / static_cast<double>(step_count);
#if defined(PIBENCH_SMPI)
  // Sampled, the sum covers a few parts of the blocks and line 3 all of them.
  const char* samples_text = std::getenv("PIBENCH_SMPI_SAMPLES");
  const int samples = samples_text != nullptr ? std::max(0, parse_int32(samples_text)) : 0;
  if (rank == 0 && samples > 0) {
    std::fprintf(stderr,
                 "pibench-mpi: note: with PIBENCH_SMPI_SAMPLES=%d the simulator sums only the "
                 "parts of the blocks it times, so line 1 is not the estimate\n",
                 samples);
  }
#endif

  // Every rank starts together; rank 0's interval ends when the last rank
  // sum has arrived, so it covers the slowest rank and the combine.
  const rank_team place = this_rank_place();
  MPI_Barrier(MPI_COMM_WORLD);
  run_timing timing{};
  if (rank == 0) {
    start_timing(timing);
    simulated_ticks(timing.tick_start);
  }
  omp_set_dynamic(rule == dynamic_off ? 0 : 1);
  omp_set_num_threads(thread_count);
  std::vector<rank_team> teams;
#if defined(PIBENCH_SMPI)
  const double sum = samples > 0
                         ? mpi_sum_sampled(step_count, step_width, samples, MPI_COMM_WORLD, teams)
                         : mpi_sum(step_count, step_width, MPI_COMM_WORLD, teams);
#else
  const double sum = mpi_sum(step_count, step_width, MPI_COMM_WORLD, teams);
#endif
  int status = 0;
  if (rank == 0) {
    const double pi_estimate = sum * step_width;
    stop_timing(timing);
    simulated_ticks(timing.tick_end);
    status = write_report("pibench-mpi", pi_estimate, timing);
  }
  // Where the ranks ran, gathered once the run is timed and reported: the
  // processors that a team like the run's is bound to, each thread's own.
  rank_team ran = place;
  std::vector<int> team_cpus = team_processors();
  if (!team_cpus.empty()) {
    ran.cpus = std::move(team_cpus);
  }
  gather_places(ran, MPI_COMM_WORLD, teams);
  if (rank == 0) {
    // Ranks that srun started itself, rather than through mpirun's daemons.
    const bool srun =
        std::getenv("SLURM_STEP_ID") != nullptr && std::getenv("OMPI_COMM_WORLD_SIZE") == nullptr;
    std::fputs(rank_team_warning(teams, thread_count, srun, rule).c_str(), stderr);
    std::fputs(placement_warning(teams, thread_count, srun).c_str(), stderr);
    // For tools such as the scaling report; the report lines stay as they are.
    const char* lines = std::getenv("PIBENCH_MPI_RANK_LINES");
    if (lines != nullptr && std::string_view(lines) == "1") {
      std::fputs(rank_lines(teams, thread_count).c_str(), stderr);
    }
  }
  // The team's threads would otherwise still be waiting, LLVM's spinning,
  // through MPI_Finalize and the exit after it: on a busy host they take
  // processors from the launcher's daemon while it records that this rank
  // finalized. Ending them first leaves MPI's own threads alone at exit.
  omp_pause_resource_all(omp_pause_hard);
  keep_mpi_components_loaded();
  MPI_Finalize();
  return status;
}
