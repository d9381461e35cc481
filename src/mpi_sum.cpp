#include "mpi_sum.h"

#include <omp.h>

#include <cstddef>
#include <utility>

#include "integration.h"

namespace {

#if defined(PIBENCH_SMPI)
// The rank's block in sample_parts equal parts, a region each. SMPI's global
// sampling times the first parts that any rank sums, as many as asked, and
// skips the rest on every rank; each rank's simulated clock then moves on
// by their mean time for each of its parts. Returns the team size.
constexpr int sample_parts = 64;
int sampled_block(integration_block& block, std::int64_t begin, std::int64_t end, int samples) {
  // The process's first region starts the runtime, at a cost that grows with
  // the simulator's heap (0.6 ms at 3000 ranks, 7 ms at 10^4): run outside
  // the parts timed, or the mean would give it to every part of every rank.
  // It also gives the team of a rank whose parts are all skipped.
  int team_size = 0;
#pragma omp parallel
  {
#pragma omp master
    team_size = omp_get_num_threads();
  }
  // A threshold below 0: as many parts as asked, however alike their times.
  SMPI_SAMPLE_GLOBAL(int part = 0, part < sample_parts, ++part, samples, -1.0) {
    const std::pair<std::int64_t, std::int64_t> range =
        member_block(end - begin, sample_parts, part);
    const std::int64_t part_begin = begin + range.first;
    const std::int64_t part_end = begin + range.second;
    if (team_size == 1) {
      // libgomp allocates a team of one anew for each region, here from the
      // simulator's heap, whose state made that take up to 3 ms a part at
      // 10^5 ranks: the sampling would give it to every part of every rank.
      integration_range_worker(block, part_begin, part_end);
    } else {
#pragma omp parallel
      {
#pragma omp master
        team_size = omp_get_num_threads();
        integration_range_worker(block, part_begin, part_end);
      }
    }
  }
  return team_size;
}
#endif

double sum_over_ranks(std::int64_t step_count, double step_width, [[maybe_unused]] int samples,
                      MPI_Comm comm, std::vector<rank_team>& teams) {
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);

  // Plain variables, not a structured binding: the region captures them.
  const std::pair<std::int64_t, std::int64_t> block_range = member_block(step_count, ranks, rank);
  const std::int64_t begin = block_range.first;
  const std::int64_t end = block_range.second;
  integration_block block{step_count, step_width, 0.0};
  int team_size = 0;
#if defined(PIBENCH_SMPI)
  if (samples > 0) {
    team_size = sampled_block(block, begin, end, samples);
  } else
#endif
  {
#pragma omp parallel
    {
#pragma omp master
      team_size = omp_get_num_threads();
      integration_range_worker(block, begin, end);
    }
  }

  // The rank sums travel as they are and are added in rank order on rank 0:
  // a reduction's order would be the library's choice, and so its bits.
  // The team's numbers ride along, exact as doubles.
  constexpr int per_rank = 3;
  const double mine[per_rank] = {block.sum, static_cast<double>(team_size),
                                 static_cast<double>(omp_get_num_procs())};
  std::vector<double> all(rank == 0 ? per_rank * static_cast<std::size_t>(ranks) : 0);
  MPI_Gather(mine, per_rank, MPI_DOUBLE, all.data(), per_rank, MPI_DOUBLE, 0, comm);
  if (rank != 0) {
    return 0.0;
  }
  double sum = 0.0;
  teams.assign(static_cast<std::size_t>(ranks), rank_team{});
  for (std::size_t k = 0; k < teams.size(); ++k) {
    sum += all[per_rank * k];
    teams[k].team_size = static_cast<int>(all[per_rank * k + 1]);
    teams[k].processors = static_cast<int>(all[per_rank * k + 2]);
  }
  return sum;
}

}  // namespace

double mpi_sum(std::int64_t step_count, double step_width, MPI_Comm comm,
               std::vector<rank_team>& teams) {
  return sum_over_ranks(step_count, step_width, 0, comm, teams);
}

#if defined(PIBENCH_SMPI)
double mpi_sum_sampled(std::int64_t step_count, double step_width, int samples, MPI_Comm comm,
                       std::vector<rank_team>& teams) {
  return sum_over_ranks(step_count, step_width, samples, comm, teams);
}
#endif
