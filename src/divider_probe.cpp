// pibench-divider-probe: the divider's throughput on the processor it runs
// on (the caller pins it), the bound of the block sum there, for the scaling
// report. It times the divider floor of the variant block_sum uses on this
// processor, the same divisions its lanes wait on with independent ones in
// flight, for about 0.2 s, and prints one line:
//
//   divider: 0.321 ns a term (AVX-512, 8 lanes)
//
// the fastest repetition's time a term in nanoseconds with three decimals,
// then the variant's instruction set ("plain loop" where it has no lanes)
// and how many terms it divides at once ("1 lane", "8 lanes"). Status 0;
// 1 where standard output cannot be written; 2, with the usage on standard
// error, for any argument but --help.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "block_sum.h"
#include "report.h"

namespace {

constexpr const char* usage =
    "usage: pibench-divider-probe\n"
    "Prints the divider's time a term on this processor, as the block sum uses it:\n"
    "  divider: 0.321 ns a term (AVX-512, 8 lanes)\n";

// Kept, so that no division is left out.
volatile double divided = 0.0;

double seconds_for(double (*divide)(std::int64_t), std::int64_t terms) {
  const auto start = std::chrono::steady_clock::now();
  divided = divide(terms);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    errno = 0;
    std::fputs(usage, stdout);
    return finish_output("pibench-divider-probe");
  }
  if (argc != 1) {
    std::fputs(usage, stderr);
    return 2;
  }
  const block_sum_variant& variant = block_sum_chosen();
  // Repetitions of about 10 ms, and the fastest of them over 0.2 s: one
  // that shared the processor with other work only takes longer.
  std::int64_t terms = std::int64_t{1} << 16;
  double seconds = seconds_for(variant.divide, terms);
  while (seconds < 0.01) {
    terms *= 2;
    seconds = seconds_for(variant.divide, terms);
  }
  double fastest = seconds;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
    seconds = seconds_for(variant.divide, terms);
    fastest = seconds < fastest ? seconds : fastest;
  }
  // "AVX-512 lanes" names the instruction set "AVX-512".
  std::string name = variant.label;
  if (name.ends_with(" lanes")) {
    name.resize(name.size() - 6);
  }
  errno = 0;
  std::printf("divider: %.3f ns a term (%s, %d %s)\n", fastest * 1e9 / static_cast<double>(terms),
              name.c_str(), variant.lanes, variant.lanes == 1 ? "lane" : "lanes");
  return finish_output("pibench-divider-probe");
}
