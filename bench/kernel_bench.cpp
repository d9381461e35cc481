// Kernel benchmarks: the block sum one term at a time beside the lane
// version, and whole regions over forced team sizes.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>

#include "integration.h"

namespace {

// Time per term; the console shows it with its SI prefix, as in 1.19ns.
benchmark::Counter ns_per_term(benchmark::State& state, std::int64_t terms) {
  return benchmark::Counter(static_cast<double>(terms) * static_cast<double>(state.iterations()),
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <double (*sum)(std::int64_t, std::int64_t, double)>
void block(benchmark::State& state) {
  const std::int64_t terms = state.range(0);
  const double width = 1.0 / static_cast<double>(terms);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sum(0, terms, width));
  }
  state.SetItemsProcessed(state.iterations() * terms);
  state.counters["per_term"] = ns_per_term(state, terms);
}

// The floor for any sum that adds its terms one by one in order: a chain of
// dependent additions and nothing else.
void add_chain(benchmark::State& state) {
  const std::int64_t terms = state.range(0);
  double term = 1e-300;
  benchmark::DoNotOptimize(term);
  for (auto _ : state) {
    double partial_sum = 0.0;
    for (std::int64_t i = 0; i < terms; ++i) {
      partial_sum = partial_sum + term;
    }
    benchmark::DoNotOptimize(partial_sum);
  }
  state.SetItemsProcessed(state.iterations() * terms);
  state.counters["per_term"] = ns_per_term(state, terms);
}

BENCHMARK(add_chain)->Name("block_sum/add_chain_floor")->Arg(1 << 22);
BENCHMARK(block<block_sum_scalar>)->Name("block_sum/scalar")->Arg(1 << 22);
BENCHMARK(block<block_sum>)->Name("block_sum/lanes")->Arg(1 << 22);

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
  state.SetItemsProcessed(state.iterations() * terms);
  state.counters["team"] = ran;
  state.counters["per_term"] = ns_per_term(state, terms);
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

BENCHMARK_MAIN();
