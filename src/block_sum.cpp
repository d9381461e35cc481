#include "block_sum.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "lanes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

double add_terms(double partial_sum, std::int64_t begin, std::int64_t end, double step_width) {
  for (std::int64_t i = begin; i < end; ++i) {
    const double x = (static_cast<double>(i) + 0.5) * step_width;
    partial_sum = partial_sum + 4.0 / (x * x + 1.0);
  }
  return partial_sum;
}

// The lanes carry i + 0.5 as a double, exact while |i| < 2^52, and need
// finite midpoints so that every term is in [0, 4].
constexpr std::int64_t index_limit = std::int64_t{1} << 52;

bool lanes_apply(std::int64_t begin, std::int64_t end, double step_width) {
  return begin > -index_limit && end <= index_limit && std::isfinite(step_width);
}

bool always() { return true; }

#if defined(__x86_64__) || defined(__i386__)
// SSE2 is the baseline of every x86 build.
bool has_avx2() { return __builtin_cpu_supports("avx2"); }

// AVX-512F and DQ, and an operating system that saves what they use: the
// opmask and the upper halves of zmm0-15 and zmm16-31 (XCR0 bits 5 to 7),
// besides the xmm and ymm state (bits 1 and 2). Without the OS's part the
// instructions fault, whatever cpuid says of the processor.
bool has_avx512() {
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) {
    return false;
  }
  unsigned xcr0 = 0;
  unsigned high = 0;
  // volatile: xgetbv faults without OSXSAVE, and must not be moved ahead of
  // its check.
  __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
  constexpr unsigned zmm_state = 0xe6;
  return (xcr0 & zmm_state) == zmm_state && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 &&
         (b & bit_AVX512F) != 0 && (b & bit_AVX512DQ) != 0;
}
#else
// The plain loop's divider floor: one chain of additions, which no
// compiler may split into lanes without reassociating it.
double divide_one_lane(std::int64_t terms) {
  const double step = 1e-9;
  double d = 1.25;
  double partial_sum = 0.0;
  for (std::int64_t n = 0; n < terms; ++n) {
    partial_sum = partial_sum + 4.0 / d;
    d = d + step;
  }
  return partial_sum;
}
#endif

const block_sum_variant variants[] = {
#if defined(__x86_64__) || defined(__i386__)
    {"scalar", "plain loop", 1, always, nullptr, divide_one_lane_sse2},
    {"sse2", "SSE2 lanes", 2, always, lane_units_sse2, divide_sse2},
    {"avx2", "AVX2 lanes", 4, has_avx2, lane_units_avx2, divide_avx2},
    {"avx512", "AVX-512 lanes", 8, has_avx512, lane_units_avx512, divide_avx512},
#else
    {"scalar", "plain loop", 1, always, nullptr, divide_one_lane},
#endif
};

const block_sum_variant& widest_supported() {
  const block_sum_variant* best = &variants[0];
  for (const block_sum_variant& v : variants) {
    if (v.supported()) {
      best = &v;
    }
  }
  return *best;
}

}  // namespace

std::span<const block_sum_variant> block_sum_variants() { return variants; }

std::string block_sum_labels() {
  std::string text;
  for (auto v = std::rbegin(variants); v != std::rend(variants); ++v) {
    text += (text.empty() ? "" : ", ") + std::string(v->label);
  }
  return text;
}

double block_sum_scalar(std::int64_t begin, std::int64_t end, double step_width) {
  return add_terms(0.0, begin, end, step_width);
}

namespace {

// s >= 16 is in [2^(e-1), 2^e), whose ulp is u = 2^(e-53): 2^(53-e) = 1/u.
double per_unit_of(double s) {
  int e = 0;
  std::frexp(s, &e);
  return std::ldexp(1.0, 53 - e);
}

// add_chunk's lanes, on a sum of at least 16 and count terms that the lanes
// take, in a binade whose 1/u is given. Counted in units of u the sum is the
// integer base < 2^53. Scaling the numerator by 1/u gives each term over u
// exactly, below 2^50 since terms are at most 4 and s >= 16.
chunk_path add_lanes(const block_sum_variant& variant, double* sum, std::int64_t begin,
                     std::int64_t count, double step_width, double per_unit) {
  const double s = *sum;
  const auto base = static_cast<std::int64_t>(s * per_unit);
  std::int64_t units = 0;
  if (!variant.lane_units(static_cast<double>(begin), count, step_width, 4.0 * per_unit, &units)) {
    *sum = add_terms(s, begin, begin + count, step_width);
    return chunk_fell_back_tie;
  }
  if (units >= (std::int64_t{1} << 53) - base) {
    *sum = add_terms(s, begin, begin + count, step_width);
    return chunk_fell_back_binade;
  }
  *sum = static_cast<double>(base + units) / per_unit;
  return chunk_by_lanes;
}

}  // namespace

chunk_path add_chunk(const block_sum_variant& variant, double* sum, std::int64_t begin,
                     std::int64_t end, double step_width) {
  const double s = *sum;
  // Within the index limits end - begin cannot overflow.
  const std::int64_t count = lanes_apply(begin, end, step_width) ? end - begin : 0;
  if (variant.lane_units == nullptr || count <= 0 || count > chunk_terms ||
      count % lane_count_multiple != 0 || !(s >= lane_start_sum) || !std::isfinite(s)) {
    *sum = add_terms(s, begin, end, step_width);
    return chunk_one_by_one;
  }
  return add_lanes(variant, sum, begin, count, step_width, per_unit_of(s));
}

double block_sum_with(const block_sum_variant& variant, std::int64_t begin, std::int64_t end,
                      double step_width) {
  if (variant.lane_units == nullptr || !lanes_apply(begin, end, step_width)) {
    return add_terms(0.0, begin, end, step_width);
  }
  // One by one until the sum is large enough for the lanes; then, its terms
  // being in [0, 4], it stays finite and at least 16.
  double partial_sum = 0.0;
  std::int64_t i = begin;
  for (; i < end && partial_sum < lane_start_sum; ++i) {
    partial_sum = add_terms(partial_sum, i, i + 1, step_width);
  }
  // A chunk by lanes leaves the sum in its binade, where they fall back
  // otherwise, so the chunks after it keep its scale until one does not go
  // by lanes: taken from each chunk's sum, the scale would hold the next
  // chunk's first division until the chunk before had finished (about 1.5%
  // of the time of the AVX-512 lanes).
  while (end - i >= lane_count_multiple) {
    const double per_unit = per_unit_of(partial_sum);
    chunk_path path = chunk_by_lanes;
    while (path == chunk_by_lanes && end - i >= lane_count_multiple) {
      const std::int64_t count =
          std::min(chunk_terms, (end - i) / lane_count_multiple * lane_count_multiple);
      path = add_lanes(variant, &partial_sum, i, count, step_width, per_unit);
      i += count;
    }
  }
  return add_terms(partial_sum, i, end, step_width);
}

const block_sum_variant& block_sum_chosen() {
  static const block_sum_variant& chosen = widest_supported();
  return chosen;
}

double block_sum(std::int64_t begin, std::int64_t end, double step_width) {
  return block_sum_with(block_sum_chosen(), begin, end, step_width);
}
