// Preloaded into pibench by the tests: a 15-minute load average of the
// test's choosing (PIBENCH_FAKE_LOAD), seen by the OpenMP runtime's dynamic
// adjustment and by pibench's warning alike.
#include <cstdlib>

// glibc's declaration names the parameters with reserved identifiers.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int getloadavg(double* loads, int count) {
  const char* text = std::getenv("PIBENCH_FAKE_LOAD");
  const double load = text != nullptr ? std::strtod(text, nullptr) : 0.0;
  for (int k = 0; k < count && k < 3; ++k) {
    loads[k] = load;
  }
  return count < 3 ? count : 3;
}
