#include <emmintrin.h>

#include "lanes.h"

// Two lanes. m = v + 2^52 rounds v to the nearest integer r, and as a bit
// pattern m is 0x4330000000000000 + r, so the patterns add up as integers;
// the offset comes off once at the end (wrap-around cancels). v - r is
// exact, and a tie shows as |v - r| == 0.5.
bool lane_units_sse2(double first, std::int64_t count, double width, double numerator,
                     std::int64_t* units) {
  const __m128d step = _mm_set1_pd(2.0);
  const __m128d w = _mm_set1_pd(width);
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d num = _mm_set1_pd(numerator);
  const __m128d magic = _mm_set1_pd(0x1p52);
  __m128d mid = _mm_set_pd(first + 1.5, first + 0.5);
  __m128i total = _mm_setzero_si128();
  __m128d low = _mm_setzero_pd();
  __m128d high = _mm_setzero_pd();
  for (std::int64_t n = 0; n < count; n += 2) {
    const __m128d x = _mm_mul_pd(mid, w);
    const __m128d v = _mm_div_pd(num, _mm_add_pd(_mm_mul_pd(x, x), one));
    const __m128d m = _mm_add_pd(v, magic);
    const __m128d error = _mm_sub_pd(v, _mm_sub_pd(m, magic));
    low = _mm_min_pd(low, error);
    high = _mm_max_pd(high, error);
    total = _mm_add_epi64(total, _mm_castpd_si128(m));
    mid = _mm_add_pd(mid, step);
  }
  std::uint64_t sums[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), total);
  *units = static_cast<std::int64_t>(sums[0] + sums[1] -
                                     static_cast<std::uint64_t>(count) * 0x4330000000000000);
  const __m128d reach = _mm_max_pd(_mm_sub_pd(_mm_setzero_pd(), low), high);
  const __m128d tie = _mm_cmpeq_pd(reach, _mm_set1_pd(0.5));
  return _mm_movemask_pd(tie) == 0;
}

// The divider floors: independent divisions and nothing else, four in
// flight so that no addition chain binds. One lane is the plain loop's,
// where the divider and not its chain of additions is the slower; two lanes
// are these.
double divide_one_lane_sse2(std::int64_t terms) {
  const __m128d num = _mm_set_sd(4.0);
  const __m128d step = _mm_set_sd(1e-9);
  __m128d d = _mm_set_sd(1.25);
  __m128d a0 = _mm_setzero_pd();
  __m128d a1 = a0;
  __m128d a2 = a0;
  __m128d a3 = a0;
  for (std::int64_t n = 0; n < terms; n += 4) {
    a0 = _mm_add_sd(a0, _mm_div_sd(num, d));
    a1 = _mm_add_sd(a1, _mm_div_sd(num, _mm_add_sd(d, step)));
    a2 = _mm_add_sd(a2, _mm_div_sd(num, _mm_sub_sd(d, step)));
    a3 = _mm_add_sd(a3, _mm_div_sd(num, _mm_add_sd(d, num)));
    d = _mm_add_sd(d, step);
  }
  return _mm_cvtsd_f64(_mm_add_sd(_mm_add_sd(a0, a1), _mm_add_sd(a2, a3)));
}

double divide_sse2(std::int64_t terms) {
  const __m128d num = _mm_set1_pd(4.0);
  const __m128d step = _mm_set1_pd(1e-9);
  __m128d d = _mm_set_pd(1.5, 1.25);
  __m128d a0 = _mm_setzero_pd();
  __m128d a1 = a0;
  __m128d a2 = a0;
  __m128d a3 = a0;
  for (std::int64_t n = 0; n < terms; n += 8) {
    a0 = _mm_add_pd(a0, _mm_div_pd(num, d));
    a1 = _mm_add_pd(a1, _mm_div_pd(num, _mm_add_pd(d, step)));
    a2 = _mm_add_pd(a2, _mm_div_pd(num, _mm_sub_pd(d, step)));
    a3 = _mm_add_pd(a3, _mm_div_pd(num, _mm_add_pd(d, num)));
    d = _mm_add_pd(d, step);
  }
  const __m128d a = _mm_add_pd(_mm_add_pd(a0, a1), _mm_add_pd(a2, a3));
  return _mm_cvtsd_f64(_mm_add_sd(a, _mm_unpackhi_pd(a, a)));
}
