#include "integration.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <ostream>
#include <utility>
#include <vector>

#include "block_sum.h"
#include "reference.h"

namespace {

using range = std::pair<std::int64_t, std::int64_t>;

struct partition_case {
  std::int64_t step_count;
  std::int64_t team_size;
  std::vector<range> non_empty;  // in member order; every later member gets nothing
};

void PrintTo(const partition_case& c, std::ostream* os) {
  *os << "N=" << c.step_count << " P=" << c.team_size;
}

class partition : public testing::TestWithParam<partition_case> {};

TEST_P(partition, gives_each_member_its_block) {
  const partition_case& c = GetParam();
  for (std::int64_t t = 0; t < c.team_size; ++t) {
    const auto [begin, end] = member_block(c.step_count, c.team_size, t);
    const auto index = static_cast<std::size_t>(t);
    if (index < c.non_empty.size()) {
      EXPECT_EQ(range(begin, end), c.non_empty[index]) << "member " << t;
    } else {
      EXPECT_GE(begin, end) << "member " << t << " should get no indices";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    examples, partition,
    testing::Values(partition_case{10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
                    partition_case{13, 4, {{0, 4}, {4, 8}, {8, 12}, {12, 13}}},
                    partition_case{12, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 12}}},
                    partition_case{3, 4, {{0, 1}, {1, 2}, {2, 3}}},
                    partition_case{10, 6, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}}},
                    partition_case{9, 6, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 9}}},
                    partition_case{1, 8, {{0, 1}}}, partition_case{7, 1, {{0, 7}}},
                    partition_case{2147483647, 1, {{0, 2147483647}}}, partition_case{0, 4, {}},
                    partition_case{0, 1, {}}, partition_case{-5, 3, {}},
                    partition_case{-2147483648, 7, {}}));

// Walks the members in order: the non-empty blocks must come first, start at
// 0, follow one another without gap or overlap, and end at step_count.
void expect_exact_cover(std::int64_t step_count, std::int64_t team_size) {
  const std::int64_t block_size = member_block(step_count, team_size, 0).second;
  std::int64_t next = 0;
  bool seen_empty = false;
  for (std::int64_t t = 0; t < team_size; ++t) {
    const auto [begin, end] = member_block(step_count, team_size, t);
    if (begin >= end) {
      seen_empty = true;
      continue;
    }
    ASSERT_FALSE(seen_empty) << "N=" << step_count << " P=" << team_size << " member " << t;
    ASSERT_EQ(begin, next) << "N=" << step_count << " P=" << team_size << " member " << t;
    if (end != step_count) {
      ASSERT_EQ(end - begin, block_size) << "N=" << step_count << " P=" << team_size;
    }
    next = end;
  }
  ASSERT_EQ(next, step_count > 0 ? step_count : 0) << "N=" << step_count << " P=" << team_size;
}

TEST(partition_sweep, covers_every_index_once) {
  for (std::int64_t n = -3; n <= 300; ++n) {
    for (std::int64_t p = 1; p <= 40; ++p) {
      expect_exact_cover(n, p);
    }
  }
  for (const std::int64_t n : {1000003LL, 2147483646LL, 2147483647LL}) {
    for (const std::int64_t p : {1LL, 2LL, 3LL, 7LL, 15LL, 64LL, 1000LL, 65536LL}) {
      expect_exact_cover(n, p);
    }
  }
}

struct region_result {
  double sum;
  int team_size;
};

// One region over a team forced to `team_size` members.
region_result run_region(std::int64_t step_count, int team_size, double initial_sum = 0.0) {
  integration_block block{step_count, 1.0 / static_cast<double>(step_count), initial_sum};
  int ran = 0;
  omp_set_dynamic(0);
#pragma omp parallel num_threads(team_size)
  {
#pragma omp single
    ran = omp_get_num_threads();
    integration_worker(block);
  }
  return {block.sum, ran};
}

TEST(integration, one_step_sums_to_3_2_for_any_team) {
  for (int p = 1; p <= 8; ++p) {
    const region_result r = run_region(1, p);
    ASSERT_EQ(r.team_size, p);
    EXPECT_EQ(r.sum, 3.2) << "team of " << p;
  }
}

TEST(integration, no_steps_leave_the_initial_sum) {
  for (const std::int64_t n : {0LL, -1LL, -1000LL}) {
    for (int p = 1; p <= 4; ++p) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(run_region(n, p).sum),
                std::bit_cast<std::uint64_t>(0.0))
          << "N=" << n << " P=" << p;
      EXPECT_EQ(run_region(n, p, 2.5).sum, 2.5) << "N=" << n << " P=" << p;
    }
  }
}

// With one or two members the order of the atomic additions cannot change
// the total, so its bits are fixed.
TEST(integration, one_and_two_members_give_exact_bits) {
  for (const std::int64_t n : {1LL, 2LL, 3LL, 1000LL, 12345LL, 1000001LL}) {
    const double width = 1.0 / static_cast<double>(n);
    const double whole = reference_sum(0, n, width);
    const std::int64_t half = (n + 1) / 2;
    const double halves = reference_sum(0, half, width) + reference_sum(half, n, width);

    const region_result one = run_region(n, 1);
    const region_result two = run_region(n, 2);
    ASSERT_EQ(one.team_size, 1);
    ASSERT_EQ(two.team_size, 2);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(one.sum), std::bit_cast<std::uint64_t>(whole))
        << "N=" << n;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(two.sum), std::bit_cast<std::uint64_t>(halves))
        << "N=" << n;
  }
}

// Known answers: the estimate's bits as the x86-64 Linux build computes them.
// Every build must reproduce them exactly; x87's wider registers or a fused
// multiply-add in x*x + 1.0 change the last bits.
TEST(integration, estimate_bits_are_the_same_on_every_build) {
  struct known {
    std::int64_t step_count;
    int team_size;
    std::uint64_t bits;
  };
  for (const known k :
       {known{1000, 1, 0x400921fb5f737cd0}, known{1000, 2, 0x400921fb5f737cd9},
        known{12345, 1, 0x400921fb5456f6c5}, known{12345, 2, 0x400921fb5456f6db},
        known{1000001, 1, 0x400921fb54442fa9}, known{1000001, 2, 0x400921fb54442da7}}) {
    const region_result r = run_region(k.step_count, k.team_size);
    ASSERT_EQ(r.team_size, k.team_size);
    const double estimate = r.sum * (1.0 / static_cast<double>(k.step_count));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(estimate), k.bits)
        << "N=" << k.step_count << " P=" << k.team_size << ": " << estimate;
  }
}

// Any team size adds the same terms; only the grouping of the roundings
// differs. The bound is twice the worst-case error of summing N terms of at
// most 4, far below the weight of any one member's block, so a lost or doubled
// update fails.
TEST(integration, every_team_size_gives_the_same_estimate) {
  constexpr std::int64_t n = 200000;
  const double width = 1.0 / static_cast<double>(n);
  const double serial = run_region(n, 1).sum * width;
  const double bound = 2.0 * static_cast<double>(n) * DBL_EPSILON * 4.0;
  ASSERT_NEAR(serial, std::numbers::pi, 1e-9);
  for (int p = 1; p <= 16; ++p) {
    const region_result r = run_region(n, p);
    ASSERT_EQ(r.team_size, p);
    EXPECT_NEAR(r.sum * width, serial, bound) << "team of " << p;
  }
}

}  // namespace
