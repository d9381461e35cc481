// The sum across MPI ranks, an OpenMP team in each.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <vector>

#include "placement.h"

// Collective over comm. Rank k of R sums the block of [0, step_count) that
// member_block gives member k of a team of R, over one parallel region with
// the runtime's default team, split as pibench splits its steps. Rank 0
// adds the rank sums to 0.0 in rank order and returns the total, with each
// rank's team size and processor count in teams; the other ranks return 0.0.
double mpi_sum(std::int64_t step_count, double step_width, MPI_Comm comm,
               std::vector<rank_team>& teams);

#if defined(PIBENCH_SMPI)
// mpi_sum under SimGrid's SMPI with the time of the sum sampled: each rank's
// block is split into equal parts, the first `samples` parts that any rank
// reaches are summed and timed, and every rank's simulated clock then moves
// on by their mean time for each of its parts, summed or not. A simulated
// cluster can so run counts that this machine would take hours to sum. The
// total covers only the parts summed: it is not the estimate.
double mpi_sum_sampled(std::int64_t step_count, double step_width, int samples, MPI_Comm comm,
                       std::vector<rank_team>& teams);
#endif
