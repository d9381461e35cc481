#include "team_warning.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "team_counts.h"

namespace {

// libgomp, with dynamic adjustment on, grants min(asked, processors) less
// the 15-minute load plus 0.1, rounded down, and at least one thread.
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

// A busy machine as the cause of a team of `team` where `asked` threads were
// asked of `processors`, in the words of the runtime's rule; the machine is
// named by `host` (empty: this one). Empty where the rule does not explain
// the team. Both drivers give their load cause through this.
std::string busy_machine_cause(dynamic_rule rule, double load, const std::string& host, int asked,
                               int processors, int team) {
  // A team of every processor is the processors' doing, not the machine's.
  const bool beyond = asked > processors;
  if (team >= std::min(asked, processors)) {
    return "";
  }
  if (rule == dynamic_by_load_average && threads_taken_by_load(load) >= 1) {
    const std::string average =
        host.empty() ? format("(%.2f)", load) : format("of host %s (%.2f)", host.c_str(), load);
    const std::string from =
        beyond ? format("the %s the process may use, fewer than the %d threads asked",
                        processors_text(processors).c_str(), asked)
               : format("the %d threads asked", asked);
    return "with dynamic adjustment on, the OpenMP runtime takes the 15-minute load average " +
           average + format(" plus 0.1, rounded down (%d), off ", threads_taken_by_load(load)) +
           from;
  }
  if (rule == dynamic_by_running_threads) {
    const std::string than =
        beyond ? "than the " + processors_text(processors) + " the process may use" : "than asked";
    return "with dynamic adjustment on, LLVM's OpenMP runtime grants fewer threads " + than +
           " when " + (host.empty() ? std::string("the machine") : "host " + host) +
           " already runs many: it counts the threads running there "
           "(KMP_DYNAMIC_MODE=load_balance, its default)";
  }
  return "";
}

}  // namespace

dynamic_rule dynamic_rule_in_use() {
#if defined(KMP_VERSION_MAJOR)
  // libomp takes "load balance" from "lo" or "b" on, in any case and
  // spelling; unset, it is its default where it can count threads.
  const char* mode = std::getenv("KMP_DYNAMIC_MODE");
  if (mode == nullptr || *mode == '\0') {
#if defined(__linux__) || defined(_WIN32) || defined(__APPLE__)
    return dynamic_by_running_threads;
#else
    return dynamic_unknown;
#endif
  }
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return lower(mode[0]) == 'b' || (lower(mode[0]) == 'l' && lower(mode[1]) == 'o')
             ? dynamic_by_running_threads
             : dynamic_unknown;
#elif defined(__GNUC__) && !defined(__clang__)
  return dynamic_by_load_average;
#else
  return dynamic_unknown;
#endif
}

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

std::string team_warning(const char* program, std::int32_t thread_count, int team, int processors,
                         double load, dynamic_rule rule) {
  const int asked = threads_asked(thread_count);
  if (team >= asked) {
    return "";
  }
  std::string text = format("%s: warning: %d of the %d threads asked ran", program, team, asked);
  const std::string busy = busy_machine_cause(rule, load, "", asked, processors, team);
  if (!busy.empty()) {
    text += ": " + busy;
  } else if (asked > processors) {
    text += format(
        ": more threads were asked than the %s the process may use, and the OpenMP "
        "runtime grants no more threads than processors",
        processors_text(processors).c_str());
  } else {
    text += format(
        " on %s: the OpenMP runtime granted no more, for a reason it does not say "
        "(a thread limit such as OMP_THREAD_LIMIT, or its own dynamic adjustment)",
        processors_text(processors).c_str());
  }
  return text + "\n";
}

namespace {

// The ranks whose team is smaller than asked, as the warning names them.
struct short_teams {
  int count = 0;
  // The first named_at_most of them: "rank K: T on P processors; ...".
  std::string named;
  // A rank bound to fewer processors than the threads asked is among them.
  bool bound = false;
  // The most loaded of the others, which had the processors and lost
  // threads to something else; null where there is none.
  const rank_team* most_loaded = nullptr;
};

constexpr int named_at_most = 8;

short_teams find_short_teams(const std::vector<rank_team>& teams, int asked) {
  short_teams found;
  for (std::size_t k = 0; k < teams.size(); ++k) {
    const rank_team& t = teams[k];
    if (t.team_size >= asked) {
      continue;
    }
    // A rank with as many processors as threads asked lost them to the load.
    if (t.processors < asked) {
      found.bound = true;
    } else if (found.most_loaded == nullptr || t.load > found.most_loaded->load) {
      found.most_loaded = &t;
    }
    if (++found.count <= named_at_most) {
      found.named += (found.count > 1 ? "; rank " : "rank ") + std::to_string(k) + ": " +
                     std::to_string(t.team_size) + " on " + processors_text(t.processors);
    }
  }
  return found;
}

// The warning's first line: how many ranks ran short, and which.
std::string short_teams_line(const short_teams& found, std::size_t ranks, int asked) {
  const std::string who = ranks == 1 ? std::string("the job's one rank")
                                     : format("%d of %zu ranks", found.count, ranks);
  return format("pibench-mpi: warning: %s ran fewer than the %d threads asked (", who.c_str(),
                asked) +
         found.named + (found.count > named_at_most ? "; ...)\n" : ")\n");
}

// The processors each rank may have of its own: as many as the busiest
// host leaves each of its ranks, and no more than the threads asked.
struct host_share {
  int fit;
  // The busiest host's ranks and processors.
  int ranks;
  int processors;
};

host_share busiest_host_share(const std::vector<rank_team>& teams, int asked) {
  std::map<std::string, int> ranks_on;
  for (const rank_team& t : teams) {
    ++ranks_on[t.host];
  }
  host_share busiest{asked, 1, asked};
  for (const rank_team& t : teams) {
    const int share = std::max(1, t.host_processors / ranks_on[t.host]);
    if (share < busiest.fit) {
      busiest = {share, ranks_on[t.host], t.host_processors};
    }
  }
  return busiest;
}

// The cure for ranks bound to fewer processors than threads: processors of
// their own, as many as the busiest host leaves each, with the launcher's
// option.
std::string binding_cure(const std::vector<rank_team>& teams, int asked, launcher_kind launcher) {
  const std::string rule =
      "pibench-mpi: a rank bound to fewer processors than threads gets no more threads than "
      "processors: ";
  if (launcher == launched_by_none) {
    // The one rank, placed by whatever started it.
    return rule + direct_start_cure(teams.front(), asked) + "\n";
  }
  const bool srun = launcher == launched_by_srun;
  const host_share busiest = busiest_host_share(teams, asked);
  const int fit = busiest.fit;
  const std::string whom =
      teams.size() == 1 ? std::string("the rank") : format("each of the %zu ranks", teams.size());
  std::string text = rule + format("give %s processors of its own with %s", whom.c_str(),
                                   own_processors_option(fit, launcher).c_str());
  if (!srun) {
    text += ", or lift the binding with --bind-to none";
  }
  if (fit < asked) {
    const std::string share =
        busiest.ranks == 1
            ? format("a rank alone on a host of %s gets no more",
                     processors_text(busiest.processors).c_str())
            : format("%d ranks on a host of %s leave %s each", busiest.ranks,
                     processors_text(busiest.processors).c_str(), processors_text(fit).c_str());
    text += format("; %s, so ask for %d %s", share.c_str(), fit, fit == 1 ? "thread" : "threads");
  }
  return text + "\n";
}

// Why a rank that had the processors ran short, told of the most loaded
// one: the runtime's rule where it explains the team, else a cause it
// cannot name.
std::string unbound_cause(const rank_team& most_loaded, int asked, dynamic_rule rule) {
  const std::string busy = busy_machine_cause(rule, most_loaded.load, most_loaded.host, asked,
                                              most_loaded.processors, most_loaded.team_size);
  if (!busy.empty()) {
    return "pibench-mpi: " + busy + "; OMP_DYNAMIC=false runs the teams asked\n";
  }
  return format(
      "pibench-mpi: the OpenMP runtime granted fewer threads than asked on host %s, for a "
      "reason it does not say (a thread limit such as OMP_THREAD_LIMIT%s)\n",
      most_loaded.host.c_str(),
      rule == dynamic_off ? "; dynamic adjustment is off" : ", or its own dynamic adjustment");
}

}  // namespace

std::string rank_team_warning(const std::vector<rank_team>& teams, std::int32_t thread_count,
                              launcher_kind launcher, dynamic_rule rule) {
  const int asked = threads_asked(thread_count);
  const short_teams found = find_short_teams(teams, asked);
  if (found.count == 0) {
    return "";
  }
  std::string text = short_teams_line(found, teams.size(), asked);
  if (found.bound) {
    text += binding_cure(teams, asked, launcher);
  }
  if (found.most_loaded != nullptr) {
    text += unbound_cause(*found.most_loaded, asked, rule);
  }
  return text;
}
