// The placement gather, run under mpiexec with 1 to 4 ranks as part of
// mpi_sum_test, whose main starts MPI. Every rank runs the test, since the
// gather is collective; rank 0 checks, with EXPECT only, so that no rank
// leaves it early.
#include "mpi_place.h"

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Each rank's host, load and processors reach rank 0 in rank order, beside
// the team that mpi_sum gave it.
TEST(gather_places, gives_rank_zero_each_ranks_own_place) {
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  const auto place_of = [](int k) {
    return rank_team{0,
                     0,
                     "host-" + std::to_string(k),
                     4 + k,
                     k + 0.5,
                     {k, k + 2, 600 + k},
                     {k, k + 1, k + 2, 600 + k}};
  };
  std::vector<rank_team> teams;
  if (rank == 0) {
    for (int k = 0; k < ranks; ++k) {
      teams.push_back(rank_team{100 + k, 200 + k, "", 0, 0.0, {}});
    }
  }
  gather_places(place_of(rank), MPI_COMM_WORLD, teams);
  if (rank != 0) {
    EXPECT_TRUE(teams.empty());
    return;
  }
  EXPECT_EQ(teams.size(), static_cast<std::size_t>(ranks));
  for (int k = 0; k < std::min(ranks, static_cast<int>(teams.size())); ++k) {
    const rank_team& t = teams[static_cast<std::size_t>(k)];
    const rank_team sent = place_of(k);
    EXPECT_EQ(t.team_size, 100 + k);
    EXPECT_EQ(t.processors, 200 + k);
    EXPECT_EQ(t.host, sent.host);
    EXPECT_EQ(t.host_processors, sent.host_processors);
    EXPECT_EQ(t.load, sent.load);
    EXPECT_EQ(t.cpus, sent.cpus);
    EXPECT_EQ(t.usable, sent.usable);
  }
}

}  // namespace
