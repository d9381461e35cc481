// pibench-mpi: pibench across MPI ranks, an OpenMP team in each. Rank 0
// reports; the other ranks only compute.
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mpi_sum.h"
#include "parse.h"
#include "report.h"

namespace {

// Says once which ranks ran fewer threads than asked, and the likely cause
// and cure for each; the run is still reported.
void warn_small_teams(const std::vector<rank_team>& teams, std::int32_t thread_count) {
  // The runtime runs a request below 1 as one thread.
  const int asked = std::max(thread_count, 1);
  std::string short_ranks;
  int count = 0;
  bool bound = false;
  bool loaded = false;
  for (std::size_t k = 0; k < teams.size(); ++k) {
    const rank_team& t = teams[k];
    if (t.team_size >= asked) {
      continue;
    }
    (t.processors < asked ? bound : loaded) = true;
    if (++count <= 8) {
      short_ranks += (count > 1 ? "; rank " : "rank ") + std::to_string(k) + ": " +
                     std::to_string(t.team_size) + " on " + std::to_string(t.processors) +
                     (t.processors == 1 ? " processor" : " processors");
    }
  }
  if (count == 0) {
    return;
  }
  std::fprintf(stderr,
               "pibench-mpi: warning: %d of %zu ranks ran fewer than the %d threads asked (%s%s)\n",
               count, teams.size(), asked, short_ranks.c_str(), count > 8 ? "; ..." : "");
  if (bound) {
    std::fprintf(stderr,
                 "pibench-mpi: a rank bound to fewer processors than threads gets no more threads "
                 "than processors; Open MPI binds each rank of a job of one or two ranks to one "
                 "core: give each rank its cores with mpirun --map-by slot:pe=%d, or lift the "
                 "binding with --bind-to none\n",
                 asked);
  }
  if (loaded) {
    std::fputs(
        "pibench-mpi: with dynamic adjustment on, the OpenMP runtime takes the 15-minute load "
        "average, rounded, off the threads asked: the machine is busy\n",
        stderr);
  }
}

}  // namespace

int main(int argc, char** argv) {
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
    MPI_Finalize();
    return 1;
  }
  if (argc < 3) {
    if (rank == 0) {
      std::fputs("usage: pibench-mpi STEPS THREADS\n", stderr);
    }
    MPI_Finalize();
    return 2;
  }
  const std::int64_t step_count = parse_int32(argv[1]);
  const std::int32_t thread_count = parse_int32(argv[2]);
  const double step_width = 1.0 / static_cast<double>(step_count);

  // Every rank starts together; rank 0's interval ends when the last rank
  // sum has arrived, so it covers the slowest rank and the combine.
  MPI_Barrier(MPI_COMM_WORLD);
  run_timing timing{};
  if (rank == 0) {
    start_timing(timing);
  }
  omp_set_dynamic(1);
  omp_set_num_threads(thread_count);
  std::vector<rank_team> teams;
  const double sum = mpi_sum(step_count, step_width, MPI_COMM_WORLD, teams);
  int status = 0;
  if (rank == 0) {
    const double pi_estimate = sum * step_width;
    stop_timing(timing);
    status = write_report("pibench-mpi", pi_estimate, timing);
    warn_small_teams(teams, thread_count);
  }
  MPI_Finalize();
  return status;
}
