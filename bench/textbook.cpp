// The textbook OpenMP pi loop, for comparison with pibench in whole runs:
// one parallel for with a reduction over the same terms. Same arguments.
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: textbook STEPS THREADS\n", stderr);
    return 2;
  }
  const std::int64_t n = std::atol(argv[1]);
  const double width = 1.0 / static_cast<double>(n);
  omp_set_num_threads(std::atoi(argv[2]));
  double sum = 0.0;
#pragma omp parallel for reduction(+ : sum)
  for (std::int64_t i = 0; i < n; ++i) {
    const double x = (static_cast<double>(i) + 0.5) * width;
    sum += 4.0 / (x * x + 1.0);
  }
  std::printf("%.12f\n", sum * width);
  return 0;
}
