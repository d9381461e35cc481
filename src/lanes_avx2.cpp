/*
 * Sums rounded quotients four midpoints at a time, keeping integer totals and rounding errors in
 * separate vectors until the loop ends, then reports the total and whether a tie spoils it. A
 * second routine runs bare divisions at the same width, as a bound on the kernel's speed.
 */
#include <immintrin.h>

#include "lanes.h"

// Four lanes, the same method as the two-lane kernel. The target attribute
// keeps AVX2 inside this function: the file is built with the baseline's
// flags, and nothing here is inline or shared.
__attribute__((target("avx2"))) bool lane_units_avx2(double first, std::int64_t count, double width,
                                                     double numerator, std::int64_t* units) {
  const __m256d step = _mm256_set1_pd(4.0);
  const __m256d w = _mm256_set1_pd(width);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d num = _mm256_set1_pd(numerator);
  const __m256d magic = _mm256_set1_pd(0x1p52);
  __m256d mid = _mm256_set_pd(first + 3.5, first + 2.5, first + 1.5, first + 0.5);
  __m256i total = _mm256_setzero_si256();
  __m256d low = _mm256_setzero_pd();
  __m256d high = _mm256_setzero_pd();
  for (std::int64_t n = 0; n < count; n += 4) {
    const __m256d x = _mm256_mul_pd(mid, w);
    const __m256d v = _mm256_div_pd(num, _mm256_add_pd(_mm256_mul_pd(x, x), one));
    const __m256d m = _mm256_add_pd(v, magic);
    // For v = 6.75, m - magic is 7 and the error -0.25. Ties go to even, so 2.5 leaves 0.5 but 3.5
    // leaves -0.5; hence both extremes are kept.
    const __m256d error = _mm256_sub_pd(v, _mm256_sub_pd(m, magic));
    low = _mm256_min_pd(low, error);
    high = _mm256_max_pd(high, error);
    total = _mm256_add_epi64(total, _mm256_castpd_si256(m));
    mid = _mm256_add_pd(mid, step);
  }
  // Unsigned, since four of the summed bit patterns already overflow 64 bits.
  std::uint64_t sums[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), total);
  *units = static_cast<std::int64_t>(sums[0] + sums[1] + sums[2] + sums[3] -
                                     static_cast<std::uint64_t>(count) * 0x4330000000000000);
  // Both extremes started at zero, so low <= 0 <= high and this is each lane's largest magnitude.
  // Rounding to nearest never exceeds 0.5, so testing for equality is enough.
  const __m256d reach = _mm256_max_pd(_mm256_sub_pd(_mm256_setzero_pd(), low), high);
  const __m256d tie = _mm256_cmp_pd(reach, _mm256_set1_pd(0.5), _CMP_EQ_OQ);
  return _mm256_movemask_pd(tie) == 0;
}

// The divider floor at this width: independent four-lane divisions, four in
// flight, and nothing else.
__attribute__((target("avx2"))) double divide_avx2(std::int64_t terms) {
  const __m256d num = _mm256_set1_pd(4.0);
  const __m256d step = _mm256_set1_pd(1e-9);
  __m256d d = _mm256_set_pd(1.5, 1.25, 1.125, 1.0625);
  __m256d a0 = _mm256_setzero_pd();
  __m256d a1 = a0;
  __m256d a2 = a0;
  __m256d a3 = a0;
  // A pass covers 16 terms, so other counts round up: 20 terms run two passes. The next d needs no
  // quotient, so divisions need not wait on each other.
  for (std::int64_t n = 0; n < terms; n += 16) {
    a0 = _mm256_add_pd(a0, _mm256_div_pd(num, d));
    a1 = _mm256_add_pd(a1, _mm256_div_pd(num, _mm256_add_pd(d, step)));
    a2 = _mm256_add_pd(a2, _mm256_div_pd(num, _mm256_sub_pd(d, step)));
    a3 = _mm256_add_pd(a3, _mm256_div_pd(num, _mm256_add_pd(d, num)));
    d = _mm256_add_pd(d, step);
  }
  const __m256d a = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
  // Folds the upper two lanes onto the lower two, then adds the remaining pair.
  const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
  return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}
