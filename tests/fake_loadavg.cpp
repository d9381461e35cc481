// Preloaded into pibench by the tests: load averages of the test's choosing
// (PIBENCH_FAKE_LOAD), seen by the OpenMP runtime's dynamic adjustment and
// by pibench's warning alike. One number is all three averages; three,
// "1-minute 5-minute 15-minute" as /proc/loadavg has them, set them apart.
#include <cstdlib>

// glibc's declaration names the parameters with reserved identifiers.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int getloadavg(double* loads, int count) {
  const char* text = std::getenv("PIBENCH_FAKE_LOAD");
  double given[3] = {0.0, 0.0, 0.0};
  int read = 0;
  for (char* end = nullptr; text != nullptr && read < 3; text = end) {
    given[read] = std::strtod(text, &end);
    if (end == text) {
      break;
    }
    ++read;
  }
  for (int k = read == 1 ? 1 : 3; k < 3; ++k) {
    given[k] = given[0];
  }
  for (int k = 0; k < count && k < 3; ++k) {
    loads[k] = given[k];
  }
  return count < 3 ? count : 3;
}
