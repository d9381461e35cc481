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
#include "mpi_sum.h"
#include "parse.h"
#include "report.h"
#include "team_warning.h"
#include "version.h"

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
  // Only the initial thread calls MPI, outside the parallel region.
  int provided = MPI_THREAD_SINGLE;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
    std::fputs("pibench-mpi: MPI could not start\n", stderr);
    return 1;
  }
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (provided < MPI_THREAD_FUNNELED) {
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

  // Every rank starts together; rank 0's interval ends when the last rank
  // sum has arrived, so it covers the slowest rank and the combine.
  const rank_team place = this_rank_place();
  MPI_Barrier(MPI_COMM_WORLD);
  run_timing timing{};
  if (rank == 0) {
    start_timing(timing);
  }
  omp_set_dynamic(rule == dynamic_off ? 0 : 1);
  omp_set_num_threads(thread_count);
  std::vector<rank_team> teams;
  const double sum = mpi_sum(step_count, step_width, MPI_COMM_WORLD, teams);
  int status = 0;
  if (rank == 0) {
    const double pi_estimate = sum * step_width;
    stop_timing(timing);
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
