#include "mpi_sum.h"

#include <omp.h>

#include "integration.h"

double mpi_sum(std::int64_t step_count, double step_width, MPI_Comm comm,
               std::vector<rank_team>& teams) {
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
#pragma omp parallel
  {
#pragma omp master
    team_size = omp_get_num_threads();
    integration_range_worker(block, begin, end);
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
    teams[k] = {static_cast<int>(all[per_rank * k + 1]), static_cast<int>(all[per_rank * k + 2])};
  }
  return sum;
}
