// Many small regions over forced team sizes, oversubscribed on purpose, so
// that a lost, doubled or torn update of the shared sum shows.
#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cstdint>
#include <vector>

#include "block_sum.h"
#include "integration.h"

namespace {

TEST(combine, every_member_adds_exactly_once) {
  constexpr int max_team = 64;
  constexpr int regions_per_team = 60;
  omp_set_dynamic(0);
  int regions = 0;
  for (int team_size = 1; team_size <= max_team; ++team_size) {
    for (int k = 0; k < regions_per_team; ++k) {
      const std::int64_t n = 1 + (37 * k + 11 * team_size) % 3000;
      integration_block block{n, 1.0 / static_cast<double>(n), 0.0};
      std::vector<double> partials(max_team, -1.0);
      int ran = 0;
#pragma omp parallel num_threads(team_size)
      {
        const int t = omp_get_thread_num();
        if (t == 0) {
          ran = omp_get_num_threads();
        }
        integration_worker(block);
        // The member's own partial sum, recomputed as the worker forms it.
        const auto [begin, end] = member_block(n, omp_get_num_threads(), t);
        partials[static_cast<std::size_t>(t)] = block_sum(begin, end, block.step_width);
      }
      ASSERT_EQ(ran, team_size);
      double serial = 0.0;
      for (int t = 0; t < team_size; ++t) {
        serial += partials[static_cast<std::size_t>(t)];
      }
      // Any order of P additions of non-negative values is within 2·P·eps
      // of the serial order. Every term is at least 2, so one lost or doubled
      // non-empty block moves the total by at least 2, far past the bound.
      const double bound = 2.0 * team_size * DBL_EPSILON * serial;
      ASSERT_LT(bound, 2.0);
      ASSERT_NEAR(block.sum, serial, bound)
          << "team of " << team_size << ", N=" << n << ", region " << regions;
      ++regions;
    }
  }
}

}  // namespace
