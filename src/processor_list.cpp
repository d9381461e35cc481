/*
 * Turns processor numbers into range text and back. Both directions rest on ascending order: the
 * writer finds runs by comparing neighbours, and the parser refuses a list that does not strictly
 * rise.
 */
#include "processor_list.h"

#include <charconv>

std::string processor_list(const std::vector<int>& cpus) {
  std::string text;
  for (std::size_t k = 0; k < cpus.size();) {
    std::size_t last = k;
    // For 0, 1, 2, 5 the run from k = 0 ends at last = 2 and gives 0-2; k then moves to 3.
    while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) {
      ++last;
    }
    if (!text.empty()) {
      text += ',';
    }
    text += std::to_string(cpus[k]);
    if (last > k) {
      text += '-';
      text += std::to_string(cpus[last]);
    }
    k = last + 1;
  }
  return text;
}

std::vector<int> parse_processor_list(const std::string& text) {
  // Far past any host's processors: a bad list cannot ask for a vast range.
  constexpr int most = 1 << 16;
  std::vector<int> cpus;
  const char* p = text.data();
  const char* const end = p + text.size();
  // The kernel ends its lists with a newline.
  while (p != end && *p != '\n') {
    int first = 0;
    auto read = std::from_chars(p, end, first);
    int last = first;
    if (read.ec == std::errc{} && read.ptr != end && *read.ptr == '-') {
      read = std::from_chars(read.ptr + 1, end, last);
    }
    // Comparing with the last number kept refuses overlaps and repeats, as in 2-4,4. The bound on
    // last must hold before the loop below grows the vector.
    if (read.ec != std::errc{} || first < 0 || last < first || last >= most ||
        (!cpus.empty() && first <= cpus.back())) {
      return {};
    }
    for (int cpu = first; cpu <= last; ++cpu) {
      cpus.push_back(cpu);
    }
    p = read.ptr;
    if (p != end && *p == ',') {
      ++p;
    } else if (p != end && *p != '\n') {
      return {};
    }
  }
  return cpus;
}
