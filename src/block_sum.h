// The exact block sum: the midpoint terms of a block of steps added one by
// one in ascending index order, each addition rounded, computed in vector
// lanes where the processor has them without changing a bit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Sum of 4 / (x*x + 1) at the midpoints x = (i + 0.5) * step_width for
// i = begin .. end-1, added in ascending order; 0.0 when begin >= end. Uses
// the widest variant the processor supports, chosen once; every variant
// gives block_sum_scalar's bits.
double block_sum(std::int64_t begin, std::int64_t end, double step_width);

// The same sum, one term at a time: the definition the variants reproduce.
double block_sum_scalar(std::int64_t begin, std::int64_t end, double step_width);

// A way of computing the block sum. lane_units is null for the plain loop.
struct block_sum_variant {
  const char* name;
  // For people: "plain loop", "SSE2 lanes", "AVX2 lanes", "AVX-512 lanes".
  const char* label;
  // Terms divided at once: 1 for the plain loop.
  int lanes;
  bool (*supported)();
  bool (*lane_units)(double first, std::int64_t count, double width, double numerator,
                     std::int64_t* units);
  // Its divider floor: `terms` independent divisions at its width and
  // nothing else, timed by the kernel benchmark and the divider probe.
  double (*divide)(std::int64_t terms);
};

// Every variant built for this architecture, the plain loop first and the
// widest last, supported by this processor or not.
std::span<const block_sum_variant> block_sum_variants();

// The variant block_sum uses: the widest this processor supports.
const block_sum_variant& block_sum_chosen();

// The labels of every variant built, widest first: "AVX-512 lanes, AVX2
// lanes, SSE2 lanes, plain loop".
std::string block_sum_labels();

// block_sum by one particular variant, which the processor must support.
double block_sum_with(const block_sum_variant& variant, std::int64_t begin, std::int64_t end,
                      double step_width);

// While the running sum stays in one binade, where every double is a
// multiple of its ulp u, adding a term rounds it to a multiple of u; those
// multiples are integers that add exactly in any order. A chunk is computed
// that way unless one term's rounding is a tie (it depends on the parity of
// the sum) or the sum would leave its binade; then it is added one by one.
enum chunk_path { chunk_by_lanes, chunk_fell_back_tie, chunk_fell_back_binade, chunk_one_by_one };

// Adds the terms [begin, end) to *sum as the ascending loop would and says
// how. Lanes are used for at most chunk_terms terms, a multiple of
// lane_count_multiple, when *sum >= lane_start_sum; anything else goes one
// by one.
constexpr std::int64_t chunk_terms = 4096;
constexpr double lane_start_sum = 16.0;
chunk_path add_chunk(const block_sum_variant& variant, double* sum, std::int64_t begin,
                     std::int64_t end, double step_width);
