// Lane kernels for the exact block sum. Each one lives in a file of its own
// with nothing but intrinsics, so code built for a wider instruction set is
// never shared with, or linked in place of, the baseline's.
#pragma once

#include <cstdint>

// For the `count` midpoints x = (first + 0.5 + j) * width, j = 0 .. count-1,
// adds up round(numerator / (x*x + 1)) as integers into *units, and returns
// false if any quotient lay exactly halfway between two integers. count is a
// multiple of lane_count_multiple; every quotient must be below 2^50 and the
// midpoints exact (|first| + count < 2^52).
constexpr std::int64_t lane_count_multiple = 8;

bool lane_units_sse2(double first, std::int64_t count, double width, double numerator,
                     std::int64_t* units);
bool lane_units_avx2(double first, std::int64_t count, double width, double numerator,
                     std::int64_t* units);
bool lane_units_avx512(double first, std::int64_t count, double width, double numerator,
                       std::int64_t* units);

// The divider floor of each: independent divisions of `terms` terms at its
// width and nothing else, their sum returned so that none is left out.
double divide_one_lane_sse2(std::int64_t terms);
double divide_sse2(std::int64_t terms);
double divide_avx2(std::int64_t terms);
double divide_avx512(std::int64_t terms);
