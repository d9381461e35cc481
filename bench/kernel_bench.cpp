// Kernel benchmarks: each block-sum variant beside the floors that bound it
// (for the in-order loop a chain of dependent additions and the one-lane
// divider, whichever is slower; for the lanes the divider at their width),
// and whole regions over forced team sizes.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "block_sum.h"
#include "integration.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// A member's block in a run of 2^31 steps over 32 threads: long enough that
// the first terms, which the lanes cannot take, do not count.
constexpr std::int64_t block_terms = std::int64_t{1} << 26;

// Time per term; the console shows it with its SI prefix, as in 1.19ns.
void count_terms(benchmark::State& state, std::int64_t terms) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * terms);
  state.counters["per_term"] =
      benchmark::Counter(static_cast<double>(terms) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Registered only where the processor supports the variant.
void variant_block(benchmark::State& state, const block_sum_variant* variant) {
  const double width = 1.0 / static_cast<double>(block_terms);
  for (auto _ : state) {
    benchmark::DoNotOptimize(block_sum_with(*variant, 0, block_terms, width));
  }
  count_terms(state, block_terms);
}

// The floor for any sum that adds its terms one by one in order: a chain of
// dependent additions and nothing else.
void add_chain(benchmark::State& state) {
  double term = 1e-300;
  benchmark::DoNotOptimize(term);
  for (auto _ : state) {
    double partial_sum = 0.0;
    for (std::int64_t i = 0; i < block_terms; ++i) {
      partial_sum = partial_sum + term;
    }
    benchmark::DoNotOptimize(partial_sum);
  }
  count_terms(state, block_terms);
}

#if defined(__x86_64__) || defined(__i386__)
// The divider floors: independent divisions and nothing else, four in
// flight so that no addition chain binds. The one-lane floor is the in-order
// loop's where the divider, not the addition chain, is the slower.
double divide_scalar(std::int64_t terms) {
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

__attribute__((target("avx2"))) double divide_avx2(std::int64_t terms) {
  const __m256d num = _mm256_set1_pd(4.0);
  const __m256d step = _mm256_set1_pd(1e-9);
  __m256d d = _mm256_set_pd(1.5, 1.25, 1.125, 1.0625);
  __m256d a0 = _mm256_setzero_pd();
  __m256d a1 = a0;
  __m256d a2 = a0;
  __m256d a3 = a0;
  for (std::int64_t n = 0; n < terms; n += 16) {
    a0 = _mm256_add_pd(a0, _mm256_div_pd(num, d));
    a1 = _mm256_add_pd(a1, _mm256_div_pd(num, _mm256_add_pd(d, step)));
    a2 = _mm256_add_pd(a2, _mm256_div_pd(num, _mm256_sub_pd(d, step)));
    a3 = _mm256_add_pd(a3, _mm256_div_pd(num, _mm256_add_pd(d, num)));
    d = _mm256_add_pd(d, step);
  }
  const __m256d a = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
  const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
  return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}

// Eight lanes, to show whether an AVX-512 variant could gain anything here.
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

bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512() { return __builtin_cpu_supports("avx512f"); }
bool always() { return true; }

void divider(benchmark::State& state, double (*divide)(std::int64_t)) {
  for (auto _ : state) {
    std::int64_t terms = block_terms;
    benchmark::DoNotOptimize(terms);  // or the call would be hoisted out of the loop
    benchmark::DoNotOptimize(divide(terms));
  }
  count_terms(state, block_terms);
}

struct divider_floor {
  const char* name;
  double (*divide)(std::int64_t);
  bool (*supported)();
};

const divider_floor floors[] = {
    {"floor/divider_1_lane", divide_scalar, always},
    {"floor/divider_2_lanes", divide_sse2, always},
    {"floor/divider_4_lanes", divide_avx2, has_avx2},
    {"floor/divider_8_lanes", divide_avx512, has_avx512},
};
#endif

BENCHMARK(add_chain)->Name("floor/add_chain");

// One whole region, as the driver runs it but with dynamic adjustment off,
// so that the team has exactly state.range(0) members.
void region(benchmark::State& state) {
  const auto team_size = static_cast<int>(state.range(0));
  constexpr std::int64_t terms = std::int64_t{1} << 27;
  int ran = 0;
  omp_set_dynamic(0);
  omp_set_num_threads(team_size);
  for (auto _ : state) {
    integration_block data{terms, 1.0 / static_cast<double>(terms), 0.0};
#pragma omp parallel
    {
#pragma omp master
      ran = omp_get_num_threads();
      integration_worker(data);
    }
    benchmark::DoNotOptimize(data.sum);
  }
  count_terms(state, terms);
  state.counters["team"] = ran;
}

void team_sizes(benchmark::internal::Benchmark* b) {
  const int procs = omp_get_num_procs();
  for (int p = 1; p < procs; p *= 2) {
    b->Arg(p);
  }
  b->Arg(procs);
}

BENCHMARK(region)->Apply(team_sizes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // What the processor lacks is left out, and said once.
  std::string left_out;
  const auto leave_out = [&](const std::string& name) {
    left_out += (left_out.empty() ? "" : ", ") + name;
  };
  for (const block_sum_variant& v : block_sum_variants()) {
    const std::string name = "block_sum/" + std::string(v.name);
    if (!v.supported()) {
      leave_out(name);
      continue;
    }
    benchmark::RegisterBenchmark(name.c_str(), variant_block, &v);
  }
#if defined(__x86_64__) || defined(__i386__)
  for (const divider_floor& f : floors) {
    if (!f.supported()) {
      leave_out(f.name);
      continue;
    }
    benchmark::RegisterBenchmark(f.name, divider, f.divide);
  }
#endif
  if (!left_out.empty()) {
    std::fprintf(stderr, "kernel_bench: left out, as this processor lacks their instructions: %s\n",
                 left_out.c_str());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
