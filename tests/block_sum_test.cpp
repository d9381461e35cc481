// Every block-sum variant the processor has, called directly, against a
// plain ascending loop written out here: the same bits for every range.
#include "block_sum.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "integration.h"
#include "lanes.h"
#include "reference.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

struct sum_case {
  const char* name;
  std::int64_t begin;
  std::int64_t end;
  double width;
};

constexpr std::int64_t two_52 = std::int64_t{1} << 52;

const sum_case ranges[] = {
    // empty and tiny
    {"empty", 0, 0, 1.0},
    {"empty_elsewhere", 5, 5, 0.1},
    {"reversed", 7, 3, 0.1},
    {"one_term", 0, 1, 1.0},
    {"one_term_far", 17, 18, 0.01},
    {"two_terms", 0, 2, 0.5},
    {"three_thirds", 0, 3, 1.0 / 3.0},
    {"seven_terms", 0, 7, 1.0 / 7.0},
    {"eight_terms", 3, 11, 0.1},
    // the first lane chunk starts once the sum reaches 16, then chunk edges
    {"just_enough_for_lanes", 0, 13, 1.0 / 13.0},
    {"thousand", 0, 1000, 1e-3},
    {"thousand_shifted", 1, 1001, 1e-3},
    {"one_chunk", 0, 6 + 4096, 1.0 / 4102.0},
    {"chunk_and_tail", 0, 6 + 4096 + 7, 1.0 / 4109.0},
    {"two_chunks_minus_one", 0, 6 + 2 * 4096 - 1, 1.0 / 8197.0},
    {"many_chunks", 3, 100003, 1.0 / 100003.0},
    {"member_block", 250, 500, 1e-3},
    {"negative_begin", -10, 11, 0.05},
    {"negative_block", -300000, -100000, 1e-5},
    {"across_zero", -50000, 50000, 2e-5},
    // from small sums to large ones, through many binades
    {"million", 999999, 2000000, 5e-7},
    {"a_million_terms", 0, 1 << 20, 1.0 / 3e6},
    {"tiny_width", 12345, 12346 + (1 << 16), 1e-9},
    {"last_block", 2147483000, 2147483647, 1.0 / 2147483647.0},
    // far from 0 and at the edge of exact midpoints
    {"far_from_zero", 1000000000000, 1000000200000, 1e-12},
    {"terms_too_small_for_lanes", 1000000000, 1000100000, 1.0},
    {"below_the_index_limit", two_52 - 20000, two_52, 0x1p-52},
    {"across_the_index_limit", two_52 - 9000, two_52 + 300, 0x1p-52},
    {"negative_index_limit", -two_52 - 300, -two_52 + 9000, 0x1p-52},
    // widths the driver never makes, which the sum still defines
    {"zero_width", 0, 10000, 0.0},
    {"negative_width", 0, 10000, -1e-4},
    {"huge_width", 0, 10000, 1e300},
    {"infinite_width", 0, 100, INFINITY},
    {"nan_width", 0, 100, NAN},
};

void PrintTo(const sum_case& c, std::ostream* os) {
  *os << c.name << " [" << c.begin << "," << c.end << ") w=" << c.width;
}

std::vector<std::string> variant_names(bool lanes_only) {
  std::vector<std::string> names;
  for (const block_sum_variant& v : block_sum_variants()) {
    if (!lanes_only || v.lane_units != nullptr) {
      names.emplace_back(v.name);
    }
  }
  return names;
}

const block_sum_variant& variant_named(const std::string& name) {
  const auto variants = block_sum_variants();
  const auto found = std::find_if(variants.begin(), variants.end(),
                                  [&](const block_sum_variant& v) { return name == v.name; });
  if (found == variants.end()) {
    std::abort();
  }
  return *found;
}

class variant : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!variant_named(GetParam()).supported()) {
      GTEST_SKIP() << "this processor does not support " << GetParam();
    }
  }
  static double sum(std::int64_t begin, std::int64_t end, double width) {
    return block_sum_with(variant_named(GetParam()), begin, end, width);
  }
  static const block_sum_variant& self() { return variant_named(GetParam()); }
};

// The variants that compute in lanes, for the tests of their chunks.
class lanes : public variant {};

TEST_P(variant, matches_the_reference_on_a_table_of_ranges) {
  for (const sum_case& c : ranges) {
    EXPECT_EQ(bits(sum(c.begin, c.end, c.width)), bits(reference_sum(c.begin, c.end, c.width)))
        << testing::PrintToString(c);
  }
}

TEST_P(variant, matches_the_reference_on_every_member_block) {
  for (const std::int64_t n : {1LL, 1000LL, 1000003LL}) {
    const double width = 1.0 / static_cast<double>(n);
    for (std::int64_t p = 1; p <= 16; ++p) {
      for (std::int64_t t = 0; t < p; ++t) {
        const auto [begin, end] = member_block(n, p, t);
        ASSERT_EQ(bits(sum(begin, end, width)), bits(reference_sum(begin, end, width)))
            << "N=" << n << " P=" << p << " member " << t;
      }
    }
  }
}

// Random ranges and widths of every kind; the seed comes from the
// environment (PIBENCH_SEED) or is drawn afresh, and a failure names it.
TEST_P(variant, matches_the_reference_on_random_ranges) {
  const char* fixed = std::getenv("PIBENCH_SEED");
  const std::uint64_t seed =
      fixed != nullptr ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE("PIBENCH_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::int64_t> length(0, 3 * chunk_terms + 17);
  std::uniform_int_distribution<std::int64_t> begin_near_zero(-1000, 100000);
  std::uniform_int_distribution<std::int64_t> begin_anywhere(-(two_52 + 100), two_52 + 100);
  std::uniform_int_distribution<std::int64_t> steps(1, 2147483647);
  std::uniform_real_distribution<double> exponent(-60.0, 4.0);
  for (int k = 0; k < 3000; ++k) {
    const std::int64_t n = steps(random);
    std::int64_t begin = 0;
    double width = 0.0;
    switch (k % 4) {
      case 0:  // a member block's neighbourhood of some step count
        width = 1.0 / static_cast<double>(n);
        begin = std::uniform_int_distribution<std::int64_t>(0, n)(random);
        break;
      case 1:
        width = std::exp2(exponent(random));
        begin = begin_near_zero(random);
        break;
      case 2:
        width = -std::exp2(exponent(random));
        begin = begin_near_zero(random);
        break;
      default:
        width = std::exp2(exponent(random) - 40.0);
        begin = begin_anywhere(random);
        break;
    }
    const std::int64_t end = begin + length(random);
    ASSERT_EQ(bits(sum(begin, end, width)), bits(reference_sum(begin, end, width)))
        << "[" << begin << "," << end << ") w=" << std::hexfloat << width;
  }
}

// A chunk on an ordinary running sum goes through the lanes; a real block
// takes them for nearly all of its chunks, or the lanes would be dead code
// that the bit-for-bit tests could not tell from the plain loop.
TEST_P(lanes, takes_the_lanes) {
  constexpr std::int64_t n = std::int64_t{1} << 22;
  const double width = 1.0 / static_cast<double>(n);
  double s = reference_sum(0, 6, width);
  std::int64_t i = 6;
  std::int64_t by_lanes = 0;
  std::int64_t chunks = 0;
  for (; n - i >= chunk_terms; i += chunk_terms, ++chunks) {
    const double expected = reference_from(s, i, i + chunk_terms, width);
    by_lanes += add_chunk(self(), &s, i, i + chunk_terms, width) == chunk_by_lanes ? 1 : 0;
    ASSERT_EQ(bits(s), bits(expected)) << "chunk at " << i;
  }
  EXPECT_GT(by_lanes, chunks * 95 / 100) << by_lanes << " of " << chunks << " chunks";
}

// What block_sum_with asks of the lanes, recorded by a variant that wraps
// the one under test.
struct lanes_call {
  double first;
  double numerator;
};
const block_sum_variant* wrapped = nullptr;
std::vector<lanes_call> lanes_calls;

bool recorded_lane_units(double first, std::int64_t count, double width, double numerator,
                         std::int64_t* units) {
  lanes_calls.push_back({first, numerator});
  return wrapped->lane_units(first, count, width, numerator, units);
}

bool always_supported() { return true; }

// block_sum_with tries every chunk of a block by lanes, scaled to the binade
// that the running sum is in at the chunk's start: a scale left from an
// earlier binade would send every chunk after it one by one, with the same
// bits, only slowly.
TEST_P(lanes, scale_each_chunk_of_a_block_to_its_binade) {
  constexpr std::int64_t n = std::int64_t{1} << 22;
  const double width = 1.0 / static_cast<double>(n);
  const block_sum_variant recording{"recording",      "recorded lanes",    self().lanes,
                                    always_supported, recorded_lane_units, self().divide};
  wrapped = &self();
  lanes_calls.clear();
  EXPECT_EQ(bits(block_sum_with(recording, 0, n, width)), bits(reference_sum(0, n, width)));
  EXPECT_GE(static_cast<std::int64_t>(lanes_calls.size()), n / chunk_terms);
  double s = 0.0;
  std::int64_t at = 0;
  std::int64_t binades = 0;
  int e_before = 0;
  for (const lanes_call& call : lanes_calls) {
    const auto begin = static_cast<std::int64_t>(call.first);
    s = reference_from(s, at, begin, width);
    at = begin;
    int e = 0;
    std::frexp(s, &e);
    binades += e != e_before ? 1 : 0;
    e_before = e;
    ASSERT_EQ(call.numerator, std::ldexp(4.0, 53 - e)) << "chunk at " << begin << " on " << s;
  }
  // The first chunk starts on a sum just past 16, and its terms, each near 4,
  // take it past 2^14 at once; the chunks after it start in every binade from
  // there to that of pi * 2^22: 11 binades in all.
  EXPECT_GE(binades, 10) << binades;
}

// The lanes start on a running sum of exactly 16, the first that qualifies.
// Terms far out (x near 1000) are small, with bits far below the sum's ulp,
// so that no rounding is a tie.
TEST_P(lanes, start_on_a_sum_of_exactly_sixteen) {
  const double width = 1e-3;
  for (const std::int64_t begin : {1000000, 2000000, 5000000}) {
    double s = 16.0;
    const chunk_path path = add_chunk(self(), &s, begin, begin + chunk_terms, width);
    EXPECT_EQ(path, chunk_by_lanes) << "chunk at " << begin;
    EXPECT_EQ(bits(s), bits(reference_from(16.0, begin, begin + chunk_terms, width)))
        << "chunk at " << begin;
  }
}

// A running sum just below a power of two: the chunk's sum crosses into
// the next binade, where the ulp doubles, so the lanes' integers no longer
// describe it and the chunk is redone one by one.
TEST_P(lanes, falls_back_at_a_binade_crossing) {
  const double width = 1e-6;
  for (const double power : {0x1p20, 0x1p30, 0x1p40}) {
    for (const std::int64_t count : {std::int64_t{8}, chunk_terms}) {
      const double start = std::nextafter(power, 0.0) - 2.0;
      double s = start;
      const chunk_path path = add_chunk(self(), &s, 1000, 1000 + count, width);
      EXPECT_EQ(path, chunk_fell_back_binade) << "below " << power << ", " << count << " terms";
      EXPECT_EQ(bits(s), bits(reference_from(start, 1000, 1000 + count, width)))
          << "below " << power << ", " << count << " terms";
    }
  }
}

// The lowest set bit of a double's significand, as a power of two.
int lowest_bit(double t) {
  int e = 0;
  const double f = std::frexp(t, &e);  // t = f * 2^e, f in [0.5, 1)
  const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
  return e - 53 + std::countr_zero(m);
}

// A running sum whose ulp is twice a term's lowest bit puts that term
// exactly halfway between two multiples of the ulp: the rounding then goes
// to the even neighbour, which depends on the sum, so the chunk is redone
// one by one. Both parities of the sum are tried: for one of them the
// lanes' own rounding would be wrong. The tie takes every place of a chunk
// of 24 terms in turn, so that each lane of each width must see it, in the
// first pass and in later ones, and in the odd vector that ends a kernel
// taking two vectors a pass.
TEST_P(lanes, falls_back_at_a_tie) {
  const double width = 1.0 / 1000003.0;
  constexpr std::int64_t count = 24;
  int found = 0;
  for (std::int64_t i = 0; i < 100000 && found < 5; ++i) {
    const double t = reference_from(0.0, i, i + 1, width);
    const int e = lowest_bit(t) + 54;  // the sum's binade is [2^(e-1), 2^e)
    if (e < 9 || e > 60) {
      continue;
    }
    ++found;
    const double low = std::ldexp(1.0, e - 1);
    for (std::int64_t place = 0; place < count; ++place) {
      const std::int64_t begin = i - place;
      for (const double start : {low, low + std::ldexp(1.0, e - 53)}) {
        double s = start;
        const chunk_path path = add_chunk(self(), &s, begin, begin + count, width);
        EXPECT_EQ(path, chunk_fell_back_tie)
            << "term " << i << " at " << place << " on " << std::hexfloat << start;
        EXPECT_EQ(bits(s), bits(reference_from(start, begin, begin + count, width)))
            << "term " << i << " at " << place << " on " << std::hexfloat << start;
      }
    }
  }
  EXPECT_EQ(found, 5);
}

// Anything the lanes cannot take exactly still adds up one by one.
TEST_P(lanes, adds_one_by_one_outside_the_lanes) {
  struct chunk_case {
    double start;
    std::int64_t begin;
    std::int64_t end;
    double width;
  };
  for (const chunk_case c :
       {chunk_case{8.0, 0, 8, 1e-3}, chunk_case{100.0, 0, 7, 1e-3}, chunk_case{100.0, 0, 0, 1e-3},
        chunk_case{100.0, 0, chunk_terms + 8, 1e-3}, chunk_case{100.0, two_52 - 4, two_52 + 4, 1.0},
        chunk_case{100.0, 0, 8, INFINITY}, chunk_case{INFINITY, 0, 8, 1e-3},
        chunk_case{NAN, 0, 8, 1e-3}}) {
    double s = c.start;
    EXPECT_EQ(add_chunk(self(), &s, c.begin, c.end, c.width), chunk_one_by_one) << c.start;
    EXPECT_EQ(bits(s), bits(reference_from(c.start, c.begin, c.end, c.width))) << c.start;
  }
}

std::string name_of(const testing::TestParamInfo<std::string>& param) { return param.param; }

INSTANTIATE_TEST_SUITE_P(block_sum, variant, testing::ValuesIn(variant_names(false)), name_of);
// Architectures without lanes have none to instantiate.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(lanes);
INSTANTIATE_TEST_SUITE_P(block_sum, lanes, testing::ValuesIn(variant_names(true)), name_of);

// block_sum runs the widest variant the processor supports; the plain loop
// is what the scalar variant runs.
TEST(block_sum, runs_the_widest_supported_variant) {
#if defined(__x86_64__) || defined(__i386__)
  const char* widest = __builtin_cpu_supports("avx2") ? "avx2" : "sse2";
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
    widest = "avx512";
  }
  EXPECT_STREQ(block_sum_chosen().name, widest);
#else
  EXPECT_STREQ(block_sum_chosen().name, "scalar");
#endif
  for (const sum_case& c : ranges) {
    EXPECT_EQ(bits(block_sum(c.begin, c.end, c.width)),
              bits(reference_sum(c.begin, c.end, c.width)))
        << testing::PrintToString(c);
    EXPECT_EQ(bits(block_sum_scalar(c.begin, c.end, c.width)),
              bits(reference_sum(c.begin, c.end, c.width)))
        << testing::PrintToString(c);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// What the processor itself reports for the instructions a variant needs,
// read from cpuid rather than through the compiler's feature names.
bool processor_has(const std::string& variant) {
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  if (variant == "scalar") {
    return true;
  }
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
    return false;
  }
  if (variant == "sse2") {
    return (d & bit_SSE2) != 0;
  }
  if (variant == "avx2" || variant == "avx512") {
    // The instructions, and an operating system that saves the registers
    // they use: ymm (XCR0 bits 1 and 2), and for AVX-512 the opmask and zmm
    // state too (bits 5 to 7).
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) {
      return false;
    }
    unsigned xcr0 = 0;
    unsigned high = 0;
    // volatile: xgetbv faults without OSXSAVE, and must not be hoisted ahead
    // of its check (out of the test's loop over the variants).
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
      return false;
    }
    if (variant == "avx2") {
      return (xcr0 & 6) == 6 && (b & bit_AVX2) != 0;
    }
    return (xcr0 & 0xe6) == 0xe6 && (b & bit_AVX512F) != 0 && (b & bit_AVX512DQ) != 0;
  }
  ADD_FAILURE() << "no cpuid check for the variant " << variant;
  return false;
}

// A variant must be picked exactly where its instructions run: a wrong
// feature name would run AVX2 on an AVX-only processor and crash it. The
// suite runs this under emulated processors with and without AVX and AVX2,
// and one that asks for AVX-512, which qemu does not emulate.
TEST(block_sum, supports_each_variant_exactly_where_the_processor_has_its_instructions) {
  for (const block_sum_variant& v : block_sum_variants()) {
    EXPECT_EQ(v.supported(), processor_has(v.name)) << v.name;
  }
}
#else
TEST(block_sum, has_only_the_plain_loop_without_lanes) {
  ASSERT_EQ(block_sum_variants().size(), 1U);
  EXPECT_STREQ(block_sum_variants()[0].name, "scalar");
  EXPECT_EQ(block_sum_variants()[0].lane_units, nullptr);
}
#endif

// Every member block of the largest step count at team sizes 1 to 16, for
// every variant: 16 passes over 2^31 terms each, so labelled long.
TEST(long_block_sums, match_the_reference_on_every_member_block_of_the_largest_count) {
  constexpr std::int64_t n = 2147483647;
  const double width = 1.0 / static_cast<double>(n);
  std::vector<std::pair<std::int64_t, std::int64_t>> blocks;
  for (std::int64_t p = 1; p <= 16; ++p) {
    for (std::int64_t t = 0; t < p; ++t) {
      blocks.push_back(member_block(n, p, t));
    }
  }
  const auto count = static_cast<std::int64_t>(blocks.size());
  std::vector<std::string> failures(blocks.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (std::int64_t k = 0; k < count; ++k) {
    const auto [begin, end] = blocks[static_cast<std::size_t>(k)];
    const double expected = reference_sum(begin, end, width);
    for (const block_sum_variant& v : block_sum_variants()) {
      if (v.supported() && bits(block_sum_with(v, begin, end, width)) != bits(expected)) {
        failures[static_cast<std::size_t>(k)] += std::string(v.name) + " on [" +
                                                 std::to_string(begin) + "," + std::to_string(end) +
                                                 ") ";
      }
    }
  }
  for (const std::string& f : failures) {
    EXPECT_EQ(f, "");
  }
}

}  // namespace
