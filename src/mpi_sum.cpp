#include "mpi_sum.h"

#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "integration.h"

double mpi_sum(std::int64_t step_count, double step_width, MPI_Comm comm,
               std::vector<rank_team>& teams) {
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);

  // Plain variables, not a structured binding: the region captures them.
  const std::pair<std::int64_t, std::int64_t> block_range = member_block(step_count, ranks, rank);
  const std::int64_t begin = block_range.first;
  const std::int64_t end = block_range.second;
  integration_block block{step_count, step_width, 0.0};
  int team_size = 0;
#pragma omp parallel
  {
#pragma omp master
    team_size = omp_get_num_threads();
    integration_range_worker(block, begin, end);
  }

  // The rank sums travel as they are and are added in rank order on rank 0:
  // a reduction's order would be the library's choice, and so its bits.
  // The team's numbers ride along, exact as doubles.
  constexpr int per_rank = 3;
  const double mine[per_rank] = {block.sum, static_cast<double>(team_size),
                                 static_cast<double>(omp_get_num_procs())};
  std::vector<double> all(rank == 0 ? per_rank * static_cast<std::size_t>(ranks) : 0);
  MPI_Gather(mine, per_rank, MPI_DOUBLE, all.data(), per_rank, MPI_DOUBLE, 0, comm);
  if (rank != 0) {
    return 0.0;
  }
  double sum = 0.0;
  teams.assign(static_cast<std::size_t>(ranks), rank_team{});
  for (std::size_t k = 0; k < teams.size(); ++k) {
    sum += all[per_rank * k];
    teams[k].team_size = static_cast<int>(all[per_rank * k + 1]);
    teams[k].processors = static_cast<int>(all[per_rank * k + 2]);
  }
  return sum;
}

rank_team this_rank_place() {
  rank_team place{};
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    place.host = host;
  }
  place.host_processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  place.load = load_average_15();
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) {
        place.cpus.push_back(static_cast<int>(cpu));
      }
    }
  }
  return place;
}

void gather_places(const rank_team& mine, MPI_Comm comm, std::vector<rank_team>& teams) {
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);

  // One line of text per rank: host processors, load, host, then the cpus.
  std::ostringstream line;
  char load[32];
  std::snprintf(load, sizeof load, "%.17g", mine.load);
  line << mine.host_processors << ' ' << load << ' ' << (mine.host.empty() ? "?" : mine.host);
  for (const int cpu : mine.cpus) {
    line << ' ' << cpu;
  }
  const std::string text = line.str();
  int length = static_cast<int>(text.size());
  std::vector<int> lengths(rank == 0 ? static_cast<std::size_t>(ranks) : 0);
  MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, comm);
  std::vector<int> offsets(lengths.size());
  int total = 0;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    offsets[k] = total;
    total += lengths[k];
  }
  std::string all(static_cast<std::size_t>(total), '\0');
  MPI_Gatherv(text.data(), length, MPI_CHAR, all.data(), lengths.data(), offsets.data(), MPI_CHAR,
              0, comm);
  if (rank != 0) {
    return;
  }
  teams.resize(static_cast<std::size_t>(ranks));
  for (std::size_t k = 0; k < teams.size(); ++k) {
    std::istringstream fields(
        all.substr(static_cast<std::size_t>(offsets[k]), static_cast<std::size_t>(lengths[k])));
    rank_team& t = teams[k];
    fields >> t.host_processors >> t.load >> t.host;
    t.cpus.clear();
    for (int cpu = 0; fields >> cpu;) {
      t.cpus.push_back(cpu);
    }
  }
}
