#include "integration.h"

#include <omp.h>

std::pair<std::int64_t, std::int64_t> member_block(std::int64_t step_count, std::int64_t team_size,
                                                   std::int64_t member) {
  std::int64_t block_size = step_count / team_size;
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

namespace {

double add_terms(double partial_sum, std::int64_t begin, std::int64_t end, double step_width) {
  for (std::int64_t i = begin; i < end; ++i) {
    const double x = (static_cast<double>(i) + 0.5) * step_width;
    partial_sum = partial_sum + 4.0 / (x * x + 1.0);
  }
  return partial_sum;
}

}  // namespace

double block_sum_scalar(std::int64_t begin, std::int64_t end, double step_width) {
  return add_terms(0.0, begin, end, step_width);
}

double block_sum(std::int64_t begin, std::int64_t end, double step_width) {
  double partial_sum = 0.0;
  std::int64_t i = begin;
#if defined(__SSE2__)
  // The divisions are independent and only the running sum is a chain, so
  // the divider's lanes compute terms ahead while the terms are still added
  // one by one in index order. Each lane rounds exactly as the scalar code
  // does, so the sum keeps its bits. The index is carried as a double: it
  // stays an integer far below 2^53, so stepping it is exact.
  using lanes = double __attribute__((vector_size(2 * sizeof(double))));
  const auto first = static_cast<double>(begin);
  lanes index = {first, first + 1.0};
  for (; end - i >= 2; i += 2) {
    const lanes x = (index + 0.5) * step_width;
    const lanes term = 4.0 / (x * x + 1.0);
    partial_sum = partial_sum + term[0];
    partial_sum = partial_sum + term[1];
    index += 2.0;
  }
#endif
  return add_terms(partial_sum, i, end, step_width);
}

void integration_worker(integration_block& block) {
  const std::int64_t step_count = block.step_count;
  const std::int64_t team_size = omp_get_num_threads();
  const std::int64_t member = omp_get_thread_num();
  const auto [begin, end] = member_block(step_count, team_size, member);
  const double partial_sum = block_sum(begin, end, block.step_width);
  // Every member adds exactly once, an empty block included.
#pragma omp atomic
  block.sum += partial_sum;
}
