#include <immintrin.h>

#include "lanes.h"

// Eight lanes, the method of the two- and four-lane kernels with AVX-512DQ's
// conversions: vcvtpd2qq rounds v to the nearest integer r (ties to even, as
// the addition of 2^52 does) straight into a 64-bit lane, vreducepd gives the
// exact v - r, and vrangepd keeps the largest |v - r| of each lane, which is
// 0.5 only where some quotient was a tie. Two vectors a pass, each with sums
// of its own, keep a division waiting whenever the divider is free; a count
// that is an odd multiple of eight ends with one vector. The target
// attribute keeps AVX-512 inside these functions: the file is built with the
// baseline's flags, and nothing here is inline or shared.
__attribute__((target("avx512f,avx512dq"))) bool lane_units_avx512(double first, std::int64_t count,
                                                                   double width, double numerator,
                                                                   std::int64_t* units) {
  const __m512d step = _mm512_set1_pd(16.0);
  const __m512d w = _mm512_set1_pd(width);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d num = _mm512_set1_pd(numerator);
  __m512d mid = _mm512_set_pd(first + 7.5, first + 6.5, first + 5.5, first + 4.5, first + 3.5,
                              first + 2.5, first + 1.5, first + 0.5);
  __m512d mid_next = _mm512_add_pd(mid, _mm512_set1_pd(8.0));
  __m512i total = _mm512_setzero_si512();
  __m512i total_next = total;
  __m512d reach = _mm512_setzero_pd();
  __m512d reach_next = reach;
  // The largest magnitude of the two, its sign cleared (imm8 0b1011).
  constexpr int largest_magnitude = 0x0b;
  std::int64_t n = 0;
  for (; n + 16 <= count; n += 16) {
    const __m512d x = _mm512_mul_pd(mid, w);
    const __m512d v = _mm512_div_pd(num, _mm512_add_pd(_mm512_mul_pd(x, x), one));
    const __m512d x_next = _mm512_mul_pd(mid_next, w);
    const __m512d v_next = _mm512_div_pd(num, _mm512_add_pd(_mm512_mul_pd(x_next, x_next), one));
    total = _mm512_add_epi64(total, _mm512_cvtpd_epi64(v));
    total_next = _mm512_add_epi64(total_next, _mm512_cvtpd_epi64(v_next));
    reach =
        _mm512_range_pd(reach, _mm512_reduce_pd(v, _MM_FROUND_TO_NEAREST_INT), largest_magnitude);
    reach_next = _mm512_range_pd(reach_next, _mm512_reduce_pd(v_next, _MM_FROUND_TO_NEAREST_INT),
                                 largest_magnitude);
    mid = _mm512_add_pd(mid, step);
    mid_next = _mm512_add_pd(mid_next, step);
  }
  if (n < count) {
    const __m512d x = _mm512_mul_pd(mid, w);
    const __m512d v = _mm512_div_pd(num, _mm512_add_pd(_mm512_mul_pd(x, x), one));
    total = _mm512_add_epi64(total, _mm512_cvtpd_epi64(v));
    reach =
        _mm512_range_pd(reach, _mm512_reduce_pd(v, _MM_FROUND_TO_NEAREST_INT), largest_magnitude);
  }
  std::int64_t sums[8];
  _mm512_storeu_si512(sums, _mm512_add_epi64(total, total_next));
  *units = sums[0] + sums[1] + sums[2] + sums[3] + sums[4] + sums[5] + sums[6] + sums[7];
  const __m512d widest = _mm512_range_pd(reach, reach_next, largest_magnitude);
  return _mm512_cmp_pd_mask(widest, _mm512_set1_pd(0.5), _CMP_EQ_OQ) == 0;
}

// The divider floor at this width: independent eight-lane divisions, four
// in flight, and nothing else.
__attribute__((target("avx512f"))) double divide_avx512(std::int64_t terms) {
  const __m512d num = _mm512_set1_pd(4.0);
  const __m512d step = _mm512_set1_pd(1e-9);
  __m512d d = _mm512_set_pd(1.5, 1.25, 1.125, 1.0625, 1.75, 1.375, 1.1875, 1.03125);
  __m512d a0 = _mm512_setzero_pd();
  __m512d a1 = a0;
  __m512d a2 = a0;
  __m512d a3 = a0;
  for (std::int64_t n = 0; n < terms; n += 32) {
    a0 = _mm512_add_pd(a0, _mm512_div_pd(num, d));
    a1 = _mm512_add_pd(a1, _mm512_div_pd(num, _mm512_add_pd(d, step)));
    a2 = _mm512_add_pd(a2, _mm512_div_pd(num, _mm512_sub_pd(d, step)));
    a3 = _mm512_add_pd(a3, _mm512_div_pd(num, _mm512_add_pd(d, num)));
    d = _mm512_add_pd(d, step);
  }
  double lanes[8];
  _mm512_storeu_pd(lanes, _mm512_add_pd(_mm512_add_pd(a0, a1), _mm512_add_pd(a2, a3)));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
}
