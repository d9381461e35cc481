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

// The divider floor of a variant: independent divisions at its width and
// nothing else. The one-lane floor is the in-order loop's where the divider,
// not the addition chain, is the slower.
void divider(benchmark::State& state, double (*divide)(std::int64_t)) {
  for (auto _ : state) {
    std::int64_t terms = block_terms;
    benchmark::DoNotOptimize(terms);  // or the call would be hoisted out of the loop
    benchmark::DoNotOptimize(divide(terms));
  }
  count_terms(state, block_terms);
}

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
  for (const block_sum_variant& v : block_sum_variants()) {
    const std::string name =
        "floor/divider_" + std::to_string(v.lanes) + (v.lanes == 1 ? "_lane" : "_lanes");
    if (!v.supported()) {
      leave_out(name);
      continue;
    }
    benchmark::RegisterBenchmark(name.c_str(), divider, v.divide);
  }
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
