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
  // The processors the rank's team ran on, by number, ascending: the
  // union of its threads' masks.
  std::vector<int> cpus;
  // The processors the rank's process could have used, ascending: those its
  // launcher may use, within its cgroup's cpuset. Empty where unknown: then
  // all the host's.
  std::vector<int> usable{};
};

// What started the ranks, whose way of placing them the cures name.
enum launcher_kind {
  // mpirun, or a launcher other than srun.
  launched_by_mpirun,
  // srun, which started the ranks itself.
  launched_by_srun,
  // None: pibench-mpi started directly, one rank of its own, placed only by
  // what started it (a shell's taskset, a cgroup).
  launched_by_none,
};

// The launcher's way of giving each rank `count` processors of its own:
// srun's option when srun started the ranks, mpirun's otherwise.
std::string own_processors_option(int count, launcher_kind launcher);

// The cure for a rank started without a launcher that has fewer processors
// than the `asked` threads: to start it on more of those it may use, named
// as a taskset list, or where it may use no more, to ask for fewer threads.
std::string direct_start_cure(const rank_team& rank, int asked);

// pibench-mpi's placement messages: a warning naming ranks on one host whose
// processors overlap and that run more threads than those processors, and
// a note naming processors of a host that the job could have used but no
// rank ran on, where the ranks there asked for fewer. At most one line of
// each; empty when the placement is sound.
std::string placement_warning(const std::vector<rank_team>& teams, std::int32_t thread_count,
                              launcher_kind launcher = launched_by_mpirun);

// One line per rank for tools that read them, "pibench-mpi: rank K: host H,
// team T of A, processors LIST", written when PIBENCH_MPI_RANK_LINES=1.
std::string rank_lines(const std::vector<rank_team>& teams, std::int32_t thread_count);

// A rank's place as it travels to rank 0, all of one size, so that one
// MPI_Gather carries every rank's: MPIs run that as a tree, where records of
// each rank's own length would need MPI_Gatherv, which they run as one
// message from every rank to rank 0. The masks hold processors below
// place_record_processors, as a cpu_set_t does.
constexpr int place_record_processors = 1024;
struct place_record {
  double load;
  std::int32_t host_processors;
  // A Linux host name (at most 64 bytes) and its terminating zero, with room
  // to keep the record's size a multiple of 8.
  char host[68];
  // Bit k % 64 of word k / 64 for processor k.
  std::uint64_t cpus[place_record_processors / 64];
  std::uint64_t usable[place_record_processors / 64];
};

// The record of a rank's host, load and processors; a host with no name
// goes as "?", and a longer name than the record holds is cut.
place_record pack_place(const rank_team& place);

// The host, load and processors of a record, into a rank's entry; its team
// size and processor count stay as they are.
void unpack_place(const place_record& record, rank_team& team);
