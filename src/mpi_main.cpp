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

// What the command line asks of every rank.
struct run_request {
  std::int64_t step_count;
  std::int32_t thread_count;
  dynamic_rule rule;
#if defined(PIBENCH_SMPI)
  // How many parts of the blocks the simulator sums and times; 0 sums them
  // all.
  int samples;
#endif
};

// Under SimGrid's SMPI the tick clock is the simulator's (MPI_Wtime, seconds
// since the simulation began), in whole milliseconds like the real one's:
// real time there would time the simulator, not the simulated cluster.
void simulated_ticks([[maybe_unused]] std::int32_t& ticks) {
#if defined(PIBENCH_SMPI)
  ticks = static_cast<std::int32_t>(MPI_Wtime() * 1000.0);
#endif
}

// --version's lines, without starting MPI: the library's version may be
// asked before MPI_Init.
int write_version() {
  char library[MPI_MAX_LIBRARY_VERSION_STRING] = {};
  int length = 0;
  MPI_Get_library_version(library, &length);
  std::string first_line(library);
  first_line.resize(std::min(first_line.size(), first_line.find_first_of("\r\n")));
  errno = 0;
  std::fputs(version_text("pibench-mpi", first_line.c_str()).c_str(), stdout);
  return finish_output("pibench-mpi");
}

// 0 where the run can go on, or the status to end with once rank 0 has said
// why: the thread support MPI granted is too little, or an argument is
// missing.
int cannot_run(int provided, int argc, int rank) {
  // SMPI grants no more than MPI_THREAD_SINGLE, which is then enough: a
  // simulated rank's team runs between its MPI calls, as a real one's does.
#if defined(PIBENCH_SMPI)
  constexpr int level_needed = MPI_THREAD_SINGLE;
#else
  constexpr int level_needed = MPI_THREAD_FUNNELED;
#endif
  if (provided < level_needed) {
    if (rank == 0) {
      std::fputs("pibench-mpi: this MPI cannot run alongside OpenMP threads\n", stderr);
    }
    return 1;
  }
  if (argc < 3) {
    if (rank == 0) {
      std::fputs("usage: pibench-mpi STEPS THREADS\n", stderr);
    }
    return 2;
  }
  return 0;
}

// The arguments and settings, as every rank reads them; rank 0 notes an
// argument read otherwise than typed.
run_request read_request(char** argv, int rank) {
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
  run_request request{};
  request.step_count = steps_read.value;
  request.thread_count = static_cast<std::int32_t>(threads_read.value);
  // An explicit OMP_DYNAMIC=false keeps every team as asked, as a user
  // comparing layouts wants; otherwise, as pibench, the runtime may cut it.
  request.rule = omp_env_false(std::getenv("OMP_DYNAMIC")) ? dynamic_off : dynamic_rule_in_use();
#if defined(PIBENCH_SMPI)
  // Sampled, the sum covers a few parts of the blocks and line 3 all of them.
  const char* samples_text = std::getenv("PIBENCH_SMPI_SAMPLES");
  request.samples = samples_text != nullptr ? std::max(0, parse_int32(samples_text)) : 0;
  if (rank == 0 && request.samples > 0) {
    std::fprintf(stderr,
                 "pibench-mpi: note: with PIBENCH_SMPI_SAMPLES=%d the simulator sums only the "
                 "parts of the blocks it times, so line 1 is not the estimate\n",
                 request.samples);
  }
#endif
  return request;
}

// Every rank starts together; rank 0's interval ends when the last rank
// sum has arrived, so it covers the slowest rank and the combine. Rank 0
// gets the estimate, the clocks' readings in timing and each rank's team in
// teams; the other ranks get 0.0.
double time_the_sum(const run_request& request, int rank, run_timing& timing,
                    std::vector<rank_team>& teams) {
  const double step_width = 1.0 / static_cast<double>(request.step_count);
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) {
    start_timing(timing);
    simulated_ticks(timing.tick_start);
  }
  omp_set_dynamic(request.rule == dynamic_off ? 0 : 1);
  omp_set_num_threads(request.thread_count);
#if defined(PIBENCH_SMPI)
  const double sum =
      request.samples > 0
          ? mpi_sum_sampled(request.step_count, step_width, request.samples, MPI_COMM_WORLD, teams)
          : mpi_sum(request.step_count, step_width, MPI_COMM_WORLD, teams);
#else
  const double sum = mpi_sum(request.step_count, step_width, MPI_COMM_WORLD, teams);
#endif
  if (rank != 0) {
    return 0.0;
  }
  const double pi_estimate = sum * step_width;
  stop_timing(timing);
  simulated_ticks(timing.tick_end);
  return pi_estimate;
}

// Where the ranks ran, gathered once the run is timed and reported: the
// processors that a team like the run's is bound to, each thread's own,
// replace the initial thread's in place. The barrier holds every rank until
// rank 0's interval has ended: ranks done with the combine would otherwise
// send their places while rank 0 still gathers it, and slow its last
// receives (fivefold on a slow backbone; 3.0 ms against 1.4 at 10^4 ranks).
void gather_where_ranks_ran(rank_team& place, std::vector<rank_team>& teams) {
  MPI_Barrier(MPI_COMM_WORLD);
  std::vector<int> team_cpus = team_processors();
  if (!team_cpus.empty()) {
    place.cpus = std::move(team_cpus);
  }
  gather_places(place, MPI_COMM_WORLD, teams);
}

// What started this process, read before MPI_Init: a singleton's MPI_Init
// sets a launcher's variables of its own (Open MPI's PMIX_RANK).
launcher_kind launcher_started() {
#if defined(PIBENCH_SMPI)
  // smpirun's simulated ranks, placed as mpirun's are.
  return launched_by_mpirun;
#endif
  const bool open_mpi = std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr;
  // Ranks that srun started itself, rather than through mpirun's daemons.
  if (std::getenv("SLURM_STEP_ID") != nullptr && !open_mpi) {
    return launched_by_srun;
  }
  // Open MPI's mpirun, a PMIx launcher and MPICH's Hydra each tell their ranks who they are.
  if (open_mpi || std::getenv("PMIX_RANK") != nullptr || std::getenv("PMI_RANK") != nullptr) {
    return launched_by_mpirun;
  }
  return launched_by_none;
}

// Rank 0's warnings on the teams and the placement, and the rank lines.
void write_warnings(const std::vector<rank_team>& teams, const run_request& request,
                    launcher_kind launcher) {
  std::fputs(rank_team_warning(teams, request.thread_count, launcher, request.rule).c_str(),
             stderr);
  std::fputs(placement_warning(teams, request.thread_count, launcher).c_str(), stderr);
  // For tools such as the scaling report; the report lines stay as they are.
  const char* lines = std::getenv("PIBENCH_MPI_RANK_LINES");
  if (lines != nullptr && std::string_view(lines) == "1") {
    std::fputs(rank_lines(teams, request.thread_count).c_str(), stderr);
  }
}

// The team's threads would otherwise still be waiting, LLVM's spinning,
// through MPI_Finalize and the exit after it: on a busy host they take
// processors from the launcher's daemon while it records that this rank
// finalized. Ending them first leaves MPI's own threads alone at exit.
void end_team_threads() { omp_pause_resource_all(omp_pause_hard); }

// Every rank's end once MPI has started, whatever the status.
int finalize(int status) {
  keep_mpi_components_loaded();
  MPI_Finalize();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Alone, --version; with a second argument it is a step count.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    return write_version();
  }
  const launcher_kind launcher = launcher_started();
  // Only the initial thread calls MPI, outside the parallel region.
  int provided = MPI_THREAD_SINGLE;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
    std::fputs("pibench-mpi: MPI could not start\n", stderr);
    return 1;
  }
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const int refused = cannot_run(provided, argc, rank);
  if (refused != 0) {
    return finalize(refused);
  }
  const run_request request = read_request(argv, rank);
  rank_team place = this_rank_place();
  std::vector<rank_team> teams;
  run_timing timing{};
  const double pi_estimate = time_the_sum(request, rank, timing, teams);
  const int status = rank == 0 ? write_report("pibench-mpi", pi_estimate, timing) : 0;
  gather_where_ranks_ran(place, teams);
  if (rank == 0) {
    write_warnings(teams, request, launcher);
  }
  end_team_threads();
  return finalize(status);
}
