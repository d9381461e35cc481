// Where the ranks of pibench-mpi ran, as rank 0 gathers it, and the checks
// on that placement. Nothing here prints, so tests can call it with any
// machine they like.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One rank as rank 0 sees it after the run.
struct rank_team {
  int team_size;
  // How many processors the rank may run on.
  int processors;
  // Its host as the node names itself, the processors it has online, and
  // their 15-minute load (negative where unknown).
  std::string host;
  int host_processors;
  double load;
  // The processors the rank may run on, by number, ascending.
  std::vector<int> cpus;
};

// "4 processors", "1 processor".
std::string processors_text(int count);

// The launcher's way of giving each rank `count` processors of its own:
// srun's option when srun started the ranks, mpirun's otherwise.
std::string own_processors_option(int count, bool srun);

// "0-3,8,10-11": processor numbers, ascending, as ranges.
std::string processor_list(const std::vector<int>& cpus);

// pibench-mpi's placement messages: a warning naming ranks on one host whose
// processors overlap and that run more threads than those processors, and
// a note naming processors of a host that no rank may use where the ranks
// there asked for fewer than it has. At most one line of each; empty when
// the placement is sound.
std::string placement_warning(const std::vector<rank_team>& teams, std::int32_t thread_count,
                              bool srun = false);

// One line per rank for tools that read them, "pibench-mpi: rank K: host H,
// team T of A, processors LIST", written when PIBENCH_MPI_RANK_LINES=1.
std::string rank_lines(const std::vector<rank_team>& teams, std::int32_t thread_count);
