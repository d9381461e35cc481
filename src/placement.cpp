#include "placement.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <numeric>
#include <set>

#include "processor_list.h"
#include "team_counts.h"

std::string own_processors_option(int count, launcher_kind launcher) {
  return launcher == launched_by_srun ? "srun -c " + std::to_string(count)
                                      : "mpirun --map-by slot:pe=" + std::to_string(count);
}

std::string direct_start_cure(const rank_team& rank, int asked) {
  std::vector<int> may = rank.usable;
  if (may.empty()) {
    for (int cpu = 0; cpu < rank.host_processors; ++cpu) {
      may.push_back(cpu);
    }
  }
  const std::size_t share =
      std::max<std::size_t>(1, std::min(may.size(), static_cast<std::size_t>(asked)));
  const std::string fewer =
      "ask for " + std::to_string(share) + (share == 1 ? " thread" : " threads");
  if (share <= rank.cpus.size()) {
    return "started without a launcher, the process may use no more than its " +
           processors_text(static_cast<int>(rank.cpus.size())) + " (" + processor_list(rank.cpus) +
           "): " + fewer +
           ", or start it, and what starts it, on more (taskset, numactl, or the cpuset of its "
           "container or batch job)";
  }
  // Its own processors first, then the lowest others it may use.
  std::set<int> chosen(rank.cpus.begin(), rank.cpus.end());
  for (const int cpu : may) {
    if (chosen.size() >= share) {
      break;
    }
    chosen.insert(cpu);
  }
  const int count = static_cast<int>(share);
  std::string text =
      "started without a launcher, the process runs on the processors it was "
      "started on: start it on " +
      std::to_string(count) +
      (share == may.size() ? ", all" : " of the " + processors_text(static_cast<int>(may.size()))) +
      " it may use, as taskset -c " + processor_list({chosen.begin(), chosen.end()}) + " does";
  if (count < asked) {
    text += ", and " + fewer;
  }
  return text;
}

namespace {

bool overlap(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> common;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
  return !common.empty();
}

std::string rank_list(const std::vector<std::size_t>& ranks) {
  std::string text = ranks.size() > 1 ? "ranks " : "rank ";
  for (std::size_t k = 0; k < ranks.size(); ++k) {
    text += (k == 0 ? "" : k + 1 == ranks.size() ? " and " : ", ") + std::to_string(ranks[k]);
  }
  return text;
}

// The processors the job could have used on one host: those its ranks
// there may use, or all the host's where a rank's are unknown.
std::set<int> job_processors(const std::vector<rank_team>& teams,
                             const std::vector<std::size_t>& ranks) {
  std::set<int> could;
  for (const std::size_t k : ranks) {
    const rank_team& t = teams[k];
    if (!t.usable.empty()) {
      could.insert(t.usable.begin(), t.usable.end());
    } else {
      for (int cpu = 0; cpu < t.host_processors; ++cpu) {
        could.insert(cpu);
      }
    }
  }
  return could;
}

// The ranks of one host whose masks overlap, directly or through others, so
// that they share processors: each group in rank order, the groups in the
// order of their first rank. A rank whose processors are unknown overlaps
// none.
std::vector<std::vector<std::size_t>> sharing_groups(const std::vector<rank_team>& teams,
                                                     const std::vector<std::size_t>& ranks) {
  std::vector<std::size_t> group_of(ranks.size());
  std::iota(group_of.begin(), group_of.end(), 0);
  for (std::size_t a = 0; a < ranks.size(); ++a) {
    for (std::size_t b = 0; b < a; ++b) {
      if (group_of[b] != group_of[a] && overlap(teams[ranks[a]].cpus, teams[ranks[b]].cpus)) {
        const std::size_t from = group_of[a];
        const std::size_t to = group_of[b];
        std::replace(group_of.begin(), group_of.end(), from, to);
      }
    }
  }
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t g = 0; g < ranks.size(); ++g) {
    std::vector<std::size_t> members;
    for (std::size_t k = 0; k < ranks.size(); ++k) {
      if (group_of[k] == g) {
        members.push_back(ranks[k]);
      }
    }
    if (!members.empty()) {
      groups.push_back(members);
    }
  }
  return groups;
}

// The processors a group of ranks ran on between them, and their threads.
std::set<int> processors_run_on(const std::vector<rank_team>& teams,
                                const std::vector<std::size_t>& members) {
  std::set<int> shared;
  for (const std::size_t k : members) {
    shared.insert(teams[k].cpus.begin(), teams[k].cpus.end());
  }
  return shared;
}

std::int64_t threads_run(const std::vector<rank_team>& teams,
                         const std::vector<std::size_t>& members) {
  return std::accumulate(
      members.begin(), members.end(), std::int64_t{0},
      [&teams](std::int64_t sum, std::size_t k) { return sum + teams[k].team_size; });
}

// Ranks that share processors and ran more threads than those processors,
// with the cure; empty where they did not. Unknown processors crowd nothing
// that can be named.
std::string crowding(const std::vector<rank_team>& teams, const std::vector<std::size_t>& members,
                     const std::string& host, std::int32_t thread_count, launcher_kind launcher) {
  const std::set<int> shared = processors_run_on(teams, members);
  const std::int64_t threads = threads_run(teams, members);
  if (shared.empty() || threads <= static_cast<std::int64_t>(shared.size())) {
    return {};
  }
  // Their own processors, out of those they could have had between them
  // (an OpenMP binding may have packed their teams onto fewer), and no
  // more than the threads asked.
  std::set<int> reach;
  for (const std::size_t k : members) {
    const rank_team& t = teams[k];
    const std::vector<int>& usable = t.usable.empty() ? t.cpus : t.usable;
    reach.insert(usable.begin(), usable.end());
    reach.insert(t.cpus.begin(), t.cpus.end());
  }
  const std::size_t each = std::min(reach.size() / members.size(),
                                    static_cast<std::size_t>(threads_asked(thread_count)));
  const int share = std::max(1, static_cast<int>(each));
  return rank_list(members) + " on host " + host + " share processors " +
         processor_list({shared.begin(), shared.end()}) + " and ran " + std::to_string(threads) +
         " threads on those " + processors_text(static_cast<int>(shared.size())) +
         ": give each rank processors of its own with " + own_processors_option(share, launcher) +
         (launcher == launched_by_srun ? "" : " --bind-to core");
}

// A rank alone crowds no other, but with dynamic adjustment off (or a
// binding that packs its team) it may run more threads than it has
// processors, which times the processors' sharing, not the team. The cure
// gives it its part of the host's processors the job could use, `fair`;
// empty where it ran no more threads than processors.
std::string overloading(const std::vector<rank_team>& teams, std::size_t rank,
                        const std::string& host, std::size_t fair, std::int32_t thread_count,
                        launcher_kind launcher) {
  const std::set<int> shared = processors_run_on(teams, {rank});
  const std::int64_t threads = teams[rank].team_size;
  if (shared.empty() || threads <= static_cast<std::int64_t>(shared.size())) {
    return {};
  }
  std::string text = "rank " + std::to_string(rank) + " on host " + host + " ran " +
                     std::to_string(threads) + " threads on its " +
                     processors_text(static_cast<int>(shared.size())) + " (" +
                     processor_list({shared.begin(), shared.end()}) + "): ";
  // Alone and started directly, no launcher's option can place it.
  if (launcher == launched_by_none) {
    return text + direct_start_cure(teams[rank], threads_asked(thread_count));
  }
  const std::size_t fit = std::min(fair, static_cast<std::size_t>(threads_asked(thread_count)));
  const int share = std::max(1, static_cast<int>(fit));
  text += "give each rank as many processors as threads with " +
          own_processors_option(share, launcher) +
          (launcher == launched_by_srun ? "" : " --bind-to core");
  if (share < threads_asked(thread_count)) {
    text += ", and ask for " + std::to_string(share) + (share == 1 ? " thread" : " threads");
  }
  return text;
}

// The note on processors the job could have used on a host that no rank
// ran on, where its ranks asked for fewer; empty where there are none, or
// where a rank's processors are unknown.
std::string idle_processors(const std::vector<rank_team>& teams,
                            const std::vector<std::size_t>& ranks, const std::string& host,
                            const std::set<int>& could, std::int32_t thread_count) {
  const bool known = std::none_of(ranks.begin(), ranks.end(),
                                  [&teams](std::size_t k) { return teams[k].cpus.empty(); });
  // Counted in 64 bits: a large request times the ranks overflows an int.
  const std::int64_t asked =
      std::int64_t{threads_asked(thread_count)} * static_cast<std::int64_t>(ranks.size());
  if (!known || asked >= static_cast<std::int64_t>(could.size())) {
    return {};
  }
  const std::set<int> used = processors_run_on(teams, ranks);
  std::vector<int> unused;
  std::set_difference(could.begin(), could.end(), used.begin(), used.end(),
                      std::back_inserter(unused));
  if (unused.empty()) {
    return {};
  }
  return "pibench-mpi: note: " + std::to_string(unused.size()) + " of the " +
         processors_text(static_cast<int>(could.size())) + " the job may use on host " + host +
         " (" + processor_list(unused) + (unused.size() == 1 ? ") is" : ") are") +
         " in no rank's mask: its " + std::to_string(ranks.size()) +
         (ranks.size() == 1 ? " rank" : " ranks") + " asked for " + std::to_string(asked) +
         (asked == 1 ? " thread\n" : " threads\n");
}

// A warning line for the first of `count` findings, saying how many more
// there were, as `one_more` and `more` name them.
std::string first_of(const std::string& first, int count, const char* one_more, const char* more) {
  if (first.empty()) {
    return {};
  }
  const int rest = count - 1;
  return "pibench-mpi: warning: " + first +
         (rest > 0 ? " (and " + std::to_string(rest) + (rest == 1 ? one_more : more) + ")" : "") +
         "\n";
}

}  // namespace

std::string placement_warning(const std::vector<rank_team>& teams, std::int32_t thread_count,
                              launcher_kind launcher) {
  // The ranks of each host, in rank order.
  std::map<std::string, std::vector<std::size_t>> hosts;
  for (std::size_t k = 0; k < teams.size(); ++k) {
    hosts[teams[k].host].push_back(k);
  }
  // At most one line of each kind: the first finding, and a count of the rest.
  std::string crowded;
  int crowded_count = 0;
  std::string overloaded;
  int overloaded_count = 0;
  std::string idle;
  for (const auto& [host, ranks] : hosts) {
    const std::set<int> could = job_processors(teams, ranks);
    for (const std::vector<std::size_t>& members : sharing_groups(teams, ranks)) {
      if (members.size() == 1) {
        const std::string found = overloading(teams, members.front(), host,
                                              could.size() / ranks.size(), thread_count, launcher);
        if (!found.empty() && overloaded_count++ == 0) {
          overloaded = found;
        }
      } else {
        const std::string found = crowding(teams, members, host, thread_count, launcher);
        if (!found.empty() && crowded_count++ == 0) {
          crowded = found;
        }
      }
    }
    if (idle.empty()) {
      idle = idle_processors(teams, ranks, host, could, thread_count);
    }
  }
  return first_of(crowded, crowded_count, " more such group", " more such groups") +
         first_of(overloaded, overloaded_count, " more such rank", " more such ranks") + idle;
}

std::string rank_lines(const std::vector<rank_team>& teams, std::int32_t thread_count) {
  std::string text;
  for (std::size_t k = 0; k < teams.size(); ++k) {
    text += "pibench-mpi: rank " + std::to_string(k) + ": host " + teams[k].host + ", team " +
            std::to_string(teams[k].team_size) + " of " +
            std::to_string(threads_asked(thread_count)) + ", processors " +
            processor_list(teams[k].cpus) + "\n";
  }
  return text;
}

namespace {

template <std::size_t words>
void set_bits(std::uint64_t (&mask)[words], const std::vector<int>& cpus) {
  for (const int cpu : cpus) {
    if (cpu >= 0 && cpu < place_record_processors) {
      mask[static_cast<std::size_t>(cpu) / 64] |= std::uint64_t{1} << (cpu % 64);
    }
  }
}

// Word by word, bit by bit of those set: rank 0 reads one record a rank.
template <std::size_t words>
std::vector<int> bits_set(const std::uint64_t (&mask)[words]) {
  std::vector<int> cpus;
  for (std::size_t word = 0; word < words; ++word) {
    for (std::uint64_t bits = mask[word]; bits != 0; bits &= bits - 1) {
      cpus.push_back(static_cast<int>(word * 64) + std::countr_zero(bits));
    }
  }
  return cpus;
}

}  // namespace

place_record pack_place(const rank_team& place) {
  // The record travels as bytes: it has no padding, and every byte is set.
  static_assert(sizeof(place_record) ==
                sizeof(double) + sizeof(std::int32_t) + sizeof(place_record::host) +
                    sizeof(place_record::cpus) + sizeof(place_record::usable));
  place_record record{};
  record.load = place.load;
  record.host_processors = place.host_processors;
  const std::string host = place.host.empty() ? "?" : place.host;
  host.copy(record.host, sizeof record.host - 1);
  set_bits(record.cpus, place.cpus);
  set_bits(record.usable, place.usable);
  return record;
}

void unpack_place(const place_record& record, rank_team& team) {
  team.load = record.load;
  team.host_processors = record.host_processors;
  team.host.assign(record.host, std::find(record.host, record.host + sizeof record.host, '\0'));
  team.cpus = bits_set(record.cpus);
  team.usable = bits_set(record.usable);
}
