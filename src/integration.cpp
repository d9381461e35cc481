/*
 * Splits a range of steps into contiguous blocks by thread number, sums each member's block
 * privately and adds it to the shared total in one atomic update.
 */
#include "integration.h"

#include <omp.h>

#include "block_sum.h"

std::pair<std::int64_t, std::int64_t> member_block(std::int64_t step_count, std::int64_t team_size,
                                                   std::int64_t member) {
  std::int64_t block_size = step_count / team_size;
  // Rounds the quotient up: 5 steps over 4 members give size 2 and blocks [0,2), [2,4), [4,5);
  // member 3 gets begin 6 and end 5, which block_sum takes as empty.
  if (block_size * team_size != step_count) {
    ++block_size;
  }
  const std::int64_t begin = member * block_size;
  std::int64_t end = begin + block_size;
  if (end > step_count) {
    end = step_count;
  }
  return {begin, end};
}

void integration_worker(integration_block& block) {
  integration_range_worker(block, 0, block.step_count);
}

void integration_range_worker(integration_block& block, std::int64_t begin, std::int64_t end) {
  const std::int64_t team_size = omp_get_num_threads();
  const std::int64_t member = omp_get_thread_num();
  const auto [first, last] = member_block(end - begin, team_size, member);
  const double partial_sum = block_sum(begin + first, begin + last, block.step_width);
  // Every member adds exactly once, an empty block included.
#pragma omp atomic
  block.sum += partial_sum;
}
