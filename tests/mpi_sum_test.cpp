// The sum across ranks, run under mpiexec with 1 to 4 ranks, and with it the
// placement gather's tests (mpi_place_test.cpp), linked into the same
// program, whose main is here. Every rank runs every test, since each one is
// collective; rank 0 checks. Tests use EXPECT, never ASSERT: a rank that
// left a test early would leave the others waiting in a collective.
#include "mpi_sum.h"

#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <vector>

#include "integration.h"
#include "reference.h"

namespace {

int world_rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int world_size() {
  int size = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// Teams of exactly this size in every rank. Under SMPI the ranks share one
// process's OpenMP settings: the barrier keeps a rank ahead from changing
// them for one still running the test before.
void force_team(int team_size) {
  MPI_Barrier(MPI_COMM_WORLD);
  omp_set_dynamic(0);
  omp_set_num_threads(team_size);
}

// With one thread per rank the bits are fixed: the rank blocks' plain sums,
// added to 0.0 in rank order.
TEST(mpi_sum, one_thread_per_rank_gives_the_bits_of_the_rank_blocks_in_order) {
  force_team(1);
  const int ranks = world_size();
  for (const std::int64_t n : {1LL, 2LL, 3LL, 7LL, 1000LL, 12345LL, 1000003LL}) {
    const double width = 1.0 / static_cast<double>(n);
    std::vector<rank_team> teams;
    const double sum = mpi_sum(n, width, MPI_COMM_WORLD, teams);
    if (world_rank() != 0) {
      continue;
    }
    double expected = 0.0;
    for (int k = 0; k < ranks; ++k) {
      const auto [begin, end] = member_block(n, ranks, k);
      expected += reference_sum(begin, end, width);
    }
    EXPECT_EQ(bits(sum), bits(expected)) << "N=" << n << " over " << ranks << " ranks";
    EXPECT_EQ(teams.size(), static_cast<std::size_t>(ranks));
    for (const rank_team& t : teams) {
      EXPECT_EQ(t.team_size, 1);
      EXPECT_GE(t.processors, 1);
    }
  }
}

// One rank alone, here each rank on its own, is pibench: the same region
// over the same steps, so with a team of 2 the same bits.
TEST(mpi_sum, one_rank_is_pibench) {
  force_team(2);
  for (const std::int64_t n : {1LL, 1000LL, 1000001LL}) {
    const double width = 1.0 / static_cast<double>(n);
    integration_block block{n, width, 0.0};
#pragma omp parallel
    integration_worker(block);
    std::vector<rank_team> teams;
    const double sum = mpi_sum(n, width, MPI_COMM_SELF, teams);
    EXPECT_EQ(bits(sum), bits(block.sum)) << "N=" << n;
    EXPECT_EQ(teams.size(), 1U);
    EXPECT_EQ(teams.empty() ? 0 : teams[0].team_size, 2);
  }
}

// Teams of 4 in every rank: every rank's every member adds its block once,
// so the estimate is pi to within the rounding of the sum.
TEST(mpi_sum, teams_of_four_give_the_estimate) {
  force_team(4);
  constexpr std::int64_t n = 1000003;
  const double width = 1.0 / static_cast<double>(n);
  std::vector<rank_team> teams;
  const double sum = mpi_sum(n, width, MPI_COMM_WORLD, teams);
  if (world_rank() == 0) {
    // Any grouping of the roundings stays within this bound of the serial
    // estimate; a lost or doubled block moves it by far more.
    const double serial = reference_sum(0, n, width) * width;
    EXPECT_NEAR(sum * width, serial, 2.0 * static_cast<double>(n) * DBL_EPSILON * 4.0);
    EXPECT_NEAR(sum * width, std::numbers::pi, 1e-9);
    for (const rank_team& t : teams) {
      EXPECT_EQ(t.team_size, 4);
    }
  }
}

// Fewer steps than ranks: the ranks past the last step add nothing, and
// none of the steps is lost or doubled.
TEST(mpi_sum, more_ranks_than_steps_and_no_steps) {
  force_team(3);
  for (const std::int64_t n : {1LL, 2LL, 0LL, -5LL}) {
    const double width = 1.0 / static_cast<double>(n);
    std::vector<rank_team> teams;
    const double sum = mpi_sum(n, width, MPI_COMM_WORLD, teams);
    if (world_rank() == 0) {
      EXPECT_EQ(bits(sum), bits(reference_sum(0, n, width))) << "N=" << n;
    }
  }
}

// The rank sums are added in rank order: for N found here where that order
// and the reverse give different bits (three ranks or more), the total must
// be the one in rank order.
TEST(mpi_sum, adds_the_rank_sums_in_rank_order) {
  const int ranks = world_size();
  if (ranks < 3) {
    GTEST_SKIP() << "two ranks' sums add to the same bits in either order";
  }
  force_team(1);
  int found = 0;
  for (std::int64_t n = 100003; n < 100003 + 400 && found < 4; ++n) {
    const double width = 1.0 / static_cast<double>(n);
    std::vector<double> blocks;
    for (int k = 0; k < ranks; ++k) {
      const auto [begin, end] = member_block(n, ranks, k);
      blocks.push_back(reference_sum(begin, end, width));
    }
    double in_order = 0.0;
    double reversed = 0.0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      in_order += blocks[k];
      reversed += blocks[blocks.size() - 1 - k];
    }
    if (bits(in_order) == bits(reversed)) {
      continue;
    }
    ++found;
    std::vector<rank_team> teams;
    const double sum = mpi_sum(n, width, MPI_COMM_WORLD, teams);
    if (world_rank() == 0) {
      EXPECT_EQ(bits(sum), bits(in_order)) << "N=" << n << " over " << ranks << " ranks";
      EXPECT_NE(bits(sum), bits(reversed)) << "N=" << n << " over " << ranks << " ranks";
    }
  }
  EXPECT_EQ(found, 4) << "too few step counts whose rank order shows in the bits";
}

// A step count past 2^32: the rank blocks, cut here without the project's
// partition and summed by the plain loop on each rank, added in rank order.
TEST(long_mpi_sum, a_count_past_32_bits_gives_the_bits_of_the_rank_blocks_in_order) {
  force_team(1);
  const std::int64_t n = (std::int64_t{1} << 32) + 12347;
  const double width = 1.0 / static_cast<double>(n);
  const std::int64_t ranks = world_size();
  const std::int64_t rank = world_rank();
  const std::int64_t size = (n + ranks - 1) / ranks;
  const std::int64_t begin = std::min(n, rank * size);
  const std::int64_t end = std::min(n, begin + size);
  const double mine = reference_sum(begin, end, width);
  std::vector<double> blocks(static_cast<std::size_t>(ranks));
  MPI_Gather(&mine, 1, MPI_DOUBLE, blocks.data(), 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);

  std::vector<rank_team> teams;
  const double sum = mpi_sum(n, width, MPI_COMM_WORLD, teams);
  if (world_rank() == 0) {
    // A left fold: the blocks added to 0.0 in rank order.
    const double expected = std::accumulate(blocks.begin(), blocks.end(), 0.0);
    EXPECT_EQ(bits(sum), bits(expected)) << "N=" << n << " over " << ranks << " ranks";
    EXPECT_NEAR(sum * width, std::numbers::pi, 1e-9);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  testing::InitGoogleTest(&argc, argv);
  if (world_rank() != 0) {
    // One report, from rank 0.
    delete testing::UnitTest::GetInstance()->listeners().Release(
        testing::UnitTest::GetInstance()->listeners().default_result_printer());
  }
  const int failed = RUN_ALL_TESTS();
  MPI_Finalize();
  return failed;
}
