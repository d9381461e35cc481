#include "mpi_place.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "processor_list.h"
#include "team_warning.h"

namespace {

#if defined(__linux__) && !defined(PIBENCH_SMPI)
std::vector<int> mask_processors(const cpu_set_t& mask) {
  std::vector<int> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      cpus.push_back(static_cast<int>(cpu));
    }
  }
  return cpus;
}

// The processors this process's cgroup cpuset allows: cgroup v2's
// cpuset.cpus.effective, or v1's cpuset.effective_cpus, from the nearest
// cgroup up the path that has one; empty where there is none.
std::vector<int> cgroup_processors() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    // "ID:CONTROLLERS:PATH"; cgroup v2's line has no controllers.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string_view controllers(line.data() + first + 1, second - first - 1);
    bool has_cpuset = false;
    for (std::size_t at = 0; at < controllers.size();) {
      const std::size_t comma = std::min(controllers.find(',', at), controllers.size());
      has_cpuset = has_cpuset || controllers.substr(at, comma - at) == "cpuset";
      at = comma + 1;
    }
    std::string root;
    std::string file;
    if (controllers.empty()) {
      root = "/sys/fs/cgroup";
      file = "/cpuset.cpus.effective";
    } else if (has_cpuset) {
      root = "/sys/fs/cgroup/cpuset";
      file = "/cpuset.effective_cpus";
    } else {
      continue;
    }
    // A cgroup without the controller takes its parent's; a path outside
    // this mount (a container's) ends at the mount's own.
    for (std::string path = line.substr(second + 1);;) {
      while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
      }
      std::string name = root;
      name += path == "/" ? "" : path;
      name += file;
      std::ifstream in(name);
      std::string text;
      if (std::getline(in, text)) {
        std::vector<int> cpus = parse_processor_list(text);
        if (!cpus.empty()) {
          return cpus;
        }
      }
      if (path.size() <= 1) {
        break;
      }
      path.erase(std::max<std::size_t>(path.rfind('/'), 1));
    }
  }
  return {};
}
#endif

}  // namespace

#if defined(PIBENCH_SMPI)
rank_team this_rank_place() {
  // Under the simulator every rank is a thread of one process: its host is
  // the simulated one, and this machine's processors are none of its own.
  rank_team place{};
  char name[MPI_MAX_PROCESSOR_NAME] = {};
  int length = 0;
  MPI_Get_processor_name(name, &length);
  place.host.assign(name, static_cast<std::size_t>(length));
  place.host_processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  place.load = load_average_15();
  return place;
}
#else
rank_team this_rank_place() {
  rank_team place{};
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    place.host = host;
  }
  place.host_processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  place.load = load_average_15();
#if defined(__linux__)
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    place.cpus = mask_processors(mask);
  }
  // What the job could have used: the launcher's processors (its binding
  // of this process, and libgomp's of the initial thread, may be narrower),
  // with this process's own, within the cgroup's cpuset.
  cpu_set_t launcher;
  CPU_ZERO(&launcher);
  const pid_t parent = getppid();
  const bool launcher_known =
      parent > 0 && sched_getaffinity(parent, sizeof launcher, &launcher) == 0;
  std::vector<int> usable = place.cpus;
  if (launcher_known) {
    CPU_OR(&mask, &mask, &launcher);
    usable = mask_processors(mask);
  }
  const std::vector<int> cpuset = cgroup_processors();
  if (!launcher_known && !cpuset.empty()) {
    usable = cpuset;
  } else if (!cpuset.empty()) {
    std::vector<int> within;
    std::set_intersection(usable.begin(), usable.end(), cpuset.begin(), cpuset.end(),
                          std::back_inserter(within));
    if (!within.empty()) {
      usable = within;
    }
  }
  place.usable = usable;
#endif
  return place;
}
#endif

std::vector<int> team_processors() {
  std::vector<int> cpus;
#if defined(__linux__) && !defined(PIBENCH_SMPI)
  cpu_set_t all;
  CPU_ZERO(&all);
  bool read = true;
#pragma omp parallel default(none) shared(all, read)
  {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    const bool mine_read = sched_getaffinity(0, sizeof mine, &mine) == 0;
#pragma omp critical
    {
      CPU_OR(&all, &all, &mine);
      read = read && mine_read;
    }
  }
  if (read) {
    cpus = mask_processors(all);
  }
#endif
  return cpus;
}

void gather_places(const rank_team& mine, MPI_Comm comm, std::vector<rank_team>& teams) {
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);

  // Records of one size, as bytes: one MPI_Gather, a tree in the MPIs that
  // pibench-mpi runs on, where rank 0 would otherwise take a message from
  // every rank in turn.
  constexpr int bytes = static_cast<int>(sizeof(place_record));
  const place_record record = pack_place(mine);
  std::vector<place_record> all(rank == 0 ? static_cast<std::size_t>(ranks) : 0);
  MPI_Gather(&record, bytes, MPI_BYTE, all.data(), bytes, MPI_BYTE, 0, comm);
  if (rank != 0) {
    return;
  }
  teams.resize(static_cast<std::size_t>(ranks));
  for (std::size_t k = 0; k < teams.size(); ++k) {
    unpack_place(all[k], teams[k]);
  }
}
