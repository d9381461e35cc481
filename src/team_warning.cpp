#include "team_warning.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

// libgomp, with dynamic adjustment on, grants min(asked, processors) less
// the 15-minute load rounded this way, and at least one thread.
int threads_taken_by_load(double load) {
  return load >= 0 ? static_cast<int>(std::floor(load + 0.1)) : 0;
}

// printf into a string of the length it needs: host names can be long.
std::string format(const char* pattern, auto... values) {
  const int length = std::snprintf(nullptr, 0, pattern, values...);
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, values...);
  return text;
}

}  // namespace

double load_average_15() {
#if defined(KMP_VERSION_MAJOR)
  // LLVM's libomp adjusts teams by the threads it sees running, not by the
  // load average: for its warnings, there is none.
  return -1.0;
#elif defined(__unix__) || defined(__APPLE__)
  double loads[3];
  if (getloadavg(loads, 3) == 3) {
    return loads[2];
  }
#endif
  return -1.0;
}

int threads_asked(std::int32_t thread_count) { return std::max(thread_count, 1); }

std::string team_warning(const char* program, std::int32_t thread_count, int team, int processors,
                         double load) {
  const int asked = threads_asked(thread_count);
  if (team >= asked) {
    return "";
  }
  const bool beyond = asked > processors;
  const bool loaded = threads_taken_by_load(load) >= 1;
  std::string text = format("%s: warning: %d of the %d threads asked ran", program, team, asked);
  if (beyond && loaded) {
    text += format(
        ": more threads were asked than the %s the process may use, and the OpenMP "
        "runtime takes the 15-minute load average (%.2f) off them",
        processors_text(processors).c_str(), load);
  } else if (beyond) {
    text += format(
        ": more threads were asked than the %s the process may use, and the OpenMP "
        "runtime grants no more threads than processors",
        processors_text(processors).c_str());
  } else if (loaded) {
    text += format(": the OpenMP runtime takes the 15-minute load average (%.2f) off the %s", load,
                   processors_text(processors).c_str());
  } else {
    text += format(
        " on %s: the OpenMP runtime granted no more, for a reason it does not say "
        "(a thread limit such as OMP_THREAD_LIMIT, or its own dynamic adjustment)",
        processors_text(processors).c_str());
  }
  return text + "\n";
}

std::string rank_team_warning(const std::vector<rank_team>& teams, std::int32_t thread_count,
                              bool srun) {
  const int asked = threads_asked(thread_count);
  constexpr int named_at_most = 8;
  std::string short_ranks;
  int count = 0;
  bool bound = false;
  const rank_team* most_loaded = nullptr;
  for (std::size_t k = 0; k < teams.size(); ++k) {
    const rank_team& t = teams[k];
    if (t.team_size >= asked) {
      continue;
    }
    // A rank with as many processors as threads asked lost them to the load.
    if (t.processors < asked) {
      bound = true;
    } else if (most_loaded == nullptr || t.load > most_loaded->load) {
      most_loaded = &t;
    }
    if (++count <= named_at_most) {
      short_ranks += (count > 1 ? "; rank " : "rank ") + std::to_string(k) + ": " +
                     std::to_string(t.team_size) + " on " + processors_text(t.processors);
    }
  }
  if (count == 0) {
    return "";
  }
  std::string text =
      format("pibench-mpi: warning: %d of %zu ranks ran fewer than the %d threads asked (", count,
             teams.size(), asked) +
      short_ranks + (count > named_at_most ? "; ...)\n" : ")\n");
  if (bound) {
    // Each rank's own processors, as many as the busiest host leaves it.
    std::map<std::string, int> ranks_on;
    for (const rank_team& t : teams) {
      ++ranks_on[t.host];
    }
    int fit = asked;
    int crowded_ranks = 1;
    int crowded_processors = asked;
    for (const rank_team& t : teams) {
      const int share = std::max(1, t.host_processors / ranks_on[t.host]);
      if (share < fit) {
        fit = share;
        crowded_ranks = ranks_on[t.host];
        crowded_processors = t.host_processors;
      }
    }
    text += format(
        "pibench-mpi: a rank bound to fewer processors than threads gets no more "
        "threads than processors: give each of the %zu ranks processors of its own "
        "with %s",
        teams.size(), own_processors_option(fit, srun).c_str());
    if (!srun) {
      text += ", or lift the binding with --bind-to none";
    }
    if (fit < asked) {
      text +=
          format("; %d ranks on a host of %s leave %s each, so ask for %d threads", crowded_ranks,
                 processors_text(crowded_processors).c_str(), processors_text(fit).c_str(), fit);
    }
    text += "\n";
  }
  if (most_loaded != nullptr && most_loaded->load >= 0) {
    text += format(
        "pibench-mpi: with dynamic adjustment on, the OpenMP runtime takes the "
        "15-minute load average, rounded, off the threads asked (%.2f on %s): the "
        "machine is busy\n",
        most_loaded->load, most_loaded->host.c_str());
  } else if (most_loaded != nullptr) {
    text +=
        "pibench-mpi: with dynamic adjustment on, the OpenMP runtime granted fewer threads "
        "than processors: the machine is busy\n";
  }
  return text;
}
