// The parallel midpoint integration: the record a parallel region shares and
// the body every team member runs.
#pragma once

#include <cstdint>
#include <utility>

// Filled by the driver before the region, read by it after; members only read
// step_count and step_width and touch sum once, atomically.
struct integration_block {
  std::int64_t step_count;
  double step_width;
  double sum;
};

// Body of the parallel region. Call it from every member of an active team:
// the member's share of the steps follows from omp_get_num_threads() and
// omp_get_thread_num().
void integration_worker(integration_block& block);

// The same body for a team that sums only the steps [begin, end): the team
// splits that range as integration_worker splits [0, step_count).
void integration_range_worker(integration_block& block, std::int64_t begin, std::int64_t end);

// The contiguous index range [first, second) of member `member` in a team of
// `team_size`: ceil(step_count / team_size) indices each, the last non-empty
// block possibly shorter, empty for every member when step_count <= 0.
std::pair<std::int64_t, std::int64_t> member_block(std::int64_t step_count, std::int64_t team_size,
                                                   std::int64_t member);
