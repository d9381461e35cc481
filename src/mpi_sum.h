// The sum across MPI ranks, an OpenMP team in each.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <vector>

// What a rank was given: the team that ran, and the processors the rank may
// run on (fewer when the launcher binds it).
struct rank_team {
  int team_size;
  int processors;
};

// Collective over comm. Rank k of R sums the block of [0, step_count) that
// member_block gives member k of a team of R, over one parallel region with
// the runtime's default team, split as pibench splits its steps. Rank 0
// adds the rank sums to 0.0 in rank order and returns the total, with each
// rank's team in teams; the other ranks return 0.0.
double mpi_sum(std::int64_t step_count, double step_width, MPI_Comm comm,
               std::vector<rank_team>& teams);
