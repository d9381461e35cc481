// The estimate pibench-mpi must print for STEPS over RANKS ranks of one
// thread each: each rank's block summed in ascending order by the library's
// block sum (whose bits the unit tests hold to the plain loop's), the rank
// sums added to 0.0 in rank order. The blocks are summed at once, a thread
// each, to keep long counts short.
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "block_sum.h"
#include "integration.h"
#include "parse.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: pi_reference STEPS RANKS\n", stderr);
    return 2;
  }
  const std::int64_t step_count = parse_int64(argv[1]);
  const int ranks = parse_int32(argv[2]);
  if (ranks < 1) {
    std::fputs("pi_reference: RANKS must be 1 or more\n", stderr);
    return 2;
  }
  const double width = 1.0 / static_cast<double>(step_count);
  std::vector<double> blocks(static_cast<std::size_t>(ranks));
#pragma omp parallel for schedule(static, 1) num_threads(ranks)
  for (int k = 0; k < ranks; ++k) {
    const auto range = member_block(step_count, ranks, k);
    blocks[static_cast<std::size_t>(k)] = block_sum(range.first, range.second, width);
  }
  // A left fold: the rank sums added to 0.0 in rank order.
  const double sum = std::accumulate(blocks.begin(), blocks.end(), 0.0);
  std::printf("The value of PI is %15.12f\n", sum * width);
  return 0;
}
