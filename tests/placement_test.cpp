#include "placement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "team_warning.h"

namespace {

// A rank whose team ran on cpus, on a host of host_processors, that could
// have used `usable` (empty: unknown, the host's all).
rank_team placed(const char* host, int team, const std::vector<int>& cpus, int host_processors = 8,
                 const std::vector<int>& usable = {}) {
  return rank_team{team, static_cast<int>(cpus.size()), host, host_processors, 0.0, cpus, usable};
}

struct placement_case {
  const char* name;
  std::vector<rank_team> teams;
  std::int32_t threads;
  launcher_kind launcher;
  std::string expected;
};

void PrintTo(const placement_case& c, std::ostream* os) { *os << c.name; }

class placement : public testing::TestWithParam<placement_case> {};

TEST_P(placement, says_what_it_must) {
  const placement_case& c = GetParam();
  const std::string text = placement_warning(c.teams, c.threads, c.launcher);
  EXPECT_EQ(text, c.expected);
}

const std::vector<int> eight = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    table, placement,
    testing::Values(
        placement_case{"each_rank_its_own",
                       {placed("a", 4, {0, 1, 2, 3}), placed("a", 4, {4, 5, 6, 7})},
                       4,
                       launched_by_mpirun,
                       ""},
        placement_case{"shared_but_no_more_threads_than_processors",
                       {placed("a", 4, eight), placed("a", 4, eight)},
                       4,
                       launched_by_mpirun,
                       ""},
        // The same processor numbers on different hosts are different processors.
        placement_case{"same_numbers_on_two_hosts",
                       {placed("a", 8, eight), placed("b", 8, eight)},
                       8,
                       launched_by_mpirun,
                       ""},
        placement_case{"two_ranks_crowd",
                       {placed("a", 8, eight), placed("a", 8, eight)},
                       8,
                       launched_by_mpirun,
                       "pibench-mpi: warning: ranks 0 and 1 on host a share processors 0-7 and ran "
                       "16 threads on those 8 processors: give each rank processors of its own "
                       "with mpirun --map-by slot:pe=4 --bind-to core\n"},
        placement_case{"srun_cure",
                       {placed("a", 8, eight), placed("a", 8, eight)},
                       8,
                       launched_by_srun,
                       "pibench-mpi: warning: ranks 0 and 1 on host a share processors 0-7 and ran "
                       "16 threads on those 8 processors: give each rank processors of its own "
                       "with srun -c 4\n"},
        // Rank 2 overlaps rank 0 and rank 1, which do not overlap each other:
        // all three are one group, on all four processors.
        placement_case{
            "overlap_through_a_third_rank",
            {placed("a", 2, {0, 1}), placed("a", 2, {4, 5}), placed("a", 2, {1, 4})},
            2,
            launched_by_mpirun,
            "pibench-mpi: warning: ranks 0, 1 and 2 on host a share processors 0-1,4-5 "
            "and ran 6 threads on those 4 processors: give each rank processors of its "
            "own with mpirun --map-by slot:pe=1 --bind-to core\n"
            "pibench-mpi: note: 4 of the 8 processors the job may use on host a (2-3,6-7) "
            "are in no rank's mask: its 3 ranks asked for 6 threads\n"},
        placement_case{"overlap_through_a_third_rank_across_hosts",
                       {placed("a", 3, {0, 1, 2}), placed("b", 2, {0, 1}),
                        placed("a", 3, {2, 3, 4}), placed("a", 3, {4, 5})},
                       3,
                       launched_by_mpirun,
                       "pibench-mpi: warning: ranks 0, 2 and 3 on host a share processors 0-5 and "
                       "ran 9 threads on those 6 processors: give each rank processors of its own "
                       "with mpirun --map-by slot:pe=2 --bind-to core\n"
                       "pibench-mpi: note: 6 of the 8 processors the job may use on host b (2-7) "
                       "are in no rank's mask: its 1 rank asked for 3 threads\n"},
        // One rank alone that runs more threads than its processors (dynamic
        // adjustment off) crowds no other rank, but shares its own processors.
        placement_case{"one_rank_alone",
                       {placed("a", 4, {0, 1}, 2)},
                       4,
                       launched_by_mpirun,
                       "pibench-mpi: warning: rank 0 on host a ran 4 threads on its 2 processors "
                       "(0-1): give each rank as many processors as threads with mpirun --map-by "
                       "slot:pe=2 --bind-to core, and ask for 2 threads\n"},
        placement_case{"one_rank_alone_beside_others",
                       {placed("a", 4, {0, 1}, 4), placed("a", 2, {2, 3}, 4)},
                       4,
                       launched_by_mpirun,
                       "pibench-mpi: warning: rank 0 on host a ran 4 threads on its 2 processors "
                       "(0-1): give each rank as many processors as threads with mpirun --map-by "
                       "slot:pe=2 --bind-to core, and ask for 2 threads\n"},
        // The rank named is the one that ran too many, not its host's first.
        placement_case{"the_second_rank_alone_with_too_many",
                       {placed("a", 1, {0, 1}, 4), placed("a", 4, {2, 3}, 4)},
                       4,
                       launched_by_mpirun,
                       "pibench-mpi: warning: rank 1 on host a ran 4 threads on its 2 processors "
                       "(2-3): give each rank as many processors as threads with mpirun --map-by "
                       "slot:pe=2 --bind-to core, and ask for 2 threads\n"},
        placement_case{"one_rank_alone_within_its_processors",
                       {placed("a", 2, {0, 1}, 4), placed("a", 2, {2, 3}, 4)},
                       2,
                       launched_by_mpirun,
                       ""},
        // Two such ranks under srun on a host of 4: the first named, its cure
        // srun's, sized to the 2 processors each could have.
        placement_case{"ranks_alone_with_more_threads_than_processors",
                       {placed("b", 2, {1}, 4), placed("b", 2, {2}, 4)},
                       2,
                       launched_by_srun,
                       "pibench-mpi: warning: rank 0 on host b ran 2 threads on its 1 processor "
                       "(1): give each rank as many processors as threads with srun -c 2 (and 1 "
                       "more such rank)\n"},
        // Started directly under taskset -c 0-3 with 8 threads and dynamic
        // adjustment off: no launcher to name. From a shell that may use all
        // 15 processors, it may start on 8 of them, its own first; from a shell
        // under the same taskset, it may use no more, and asks for fewer threads.
        placement_case{
            "started_directly_with_processors_to_spare",
            {placed("vm", 8, {0, 1, 2, 3}, 15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})},
            8,
            launched_by_none,
            "pibench-mpi: warning: rank 0 on host vm ran 8 threads on its 4 processors "
            "(0-3): started without a launcher, the process runs on the processors it "
            "was started on: start it on 8 of the 15 processors it may use, as taskset "
            "-c 0-7 does\n"
            "pibench-mpi: note: 11 of the 15 processors the job may use on host vm "
            "(4-14) are in no rank's mask: its 1 rank asked for 8 threads\n"},
        placement_case{"started_directly_on_all_it_may_use",
                       {placed("vm", 8, {0, 1, 2, 3}, 15, {0, 1, 2, 3})},
                       8,
                       launched_by_none,
                       "pibench-mpi: warning: rank 0 on host vm ran 8 threads on its 4 processors "
                       "(0-3): started without a launcher, the process may use no more than its 4 "
                       "processors (0-3): ask for 4 threads, or start it, and what starts it, on "
                       "more (taskset, numactl, or the cpuset of its container or batch job)\n"},
        // Under taskset -c 4-5 from a shell of 4-9: all six it may use, its own
        // two first, and as many threads.
        placement_case{"started_directly_on_some_more",
                       {placed("vm", 8, {4, 5}, 15, {4, 5, 6, 7, 8, 9})},
                       8,
                       launched_by_none,
                       "pibench-mpi: warning: rank 0 on host vm ran 8 threads on its 2 processors "
                       "(4-5): started without a launcher, the process runs on the processors it "
                       "was started on: start it on 6, all it may use, as taskset -c 4-9 does, "
                       "and ask for 6 threads\n"},
        // Two groups: the first is named, the second counted, in the singular.
        placement_case{"two_groups",
                       {placed("a", 4, {0, 1}), placed("a", 4, {0, 1}), placed("a", 4, {4, 5}),
                        placed("a", 4, {4, 5})},
                       4,
                       launched_by_mpirun,
                       "pibench-mpi: warning: ranks 0 and 1 on host a share processors 0-1 and ran "
                       "8 threads on those 2 processors: give each rank processors of its own with "
                       "mpirun --map-by slot:pe=1 --bind-to core (and 1 more such group)\n"},
        placement_case{"three_groups_on_two_hosts",
                       {placed("a", 4, {0, 1}), placed("a", 4, {0, 1}), placed("a", 4, {4, 5}),
                        placed("a", 4, {4, 5}), placed("b", 4, {6}), placed("b", 4, {6})},
                       4,
                       launched_by_mpirun,
                       "pibench-mpi: warning: ranks 0 and 1 on host a share processors 0-1 and ran "
                       "8 threads on those 2 processors: give each rank processors of its own with "
                       "mpirun --map-by slot:pe=1 --bind-to core (and 2 more such groups)\n"},
        // Teams that an OpenMP binding packed onto one processor each, out of
        // the eight the ranks could have used: the cure is sized to those.
        placement_case{"teams_packed_by_the_binding",
                       {placed("a", 2, {0}, 8, eight), placed("a", 2, {0}, 8, eight)},
                       2,
                       launched_by_mpirun,
                       "pibench-mpi: warning: ranks 0 and 1 on host a share processors 0 and ran 4 "
                       "threads on those 1 processor: give each rank processors of its own with "
                       "mpirun --map-by slot:pe=2 --bind-to core\n"
                       "pibench-mpi: note: 7 of the 8 processors the job may use on host a (1-7) "
                       "are in no rank's mask: its 2 ranks asked for 4 threads\n"},
        // Teams of a size no int holds twice.
        placement_case{"teams_past_an_int_together",
                       {placed("a", most, {0}, 1), placed("a", most, {0}, 1)},
                       most,
                       launched_by_mpirun,
                       "pibench-mpi: warning: ranks 0 and 1 on host a share processors 0 and ran "
                       "4294967294 threads on those 1 processor: give each rank processors of its "
                       "own with mpirun --map-by slot:pe=1 --bind-to core\n"},
        placement_case{"idle_processors",
                       {placed("a", 2, {0, 1}), placed("a", 2, {2, 3})},
                       2,
                       launched_by_mpirun,
                       "pibench-mpi: note: 4 of the 8 processors the job may use on host a (4-7) "
                       "are in no rank's mask: its 2 ranks asked for 4 threads\n"},
        placement_case{"one_idle_processor",
                       {placed("a", 1, {0}, 2)},
                       1,
                       launched_by_mpirun,
                       "pibench-mpi: note: 1 of the 2 processors the job may use on host a (1) is "
                       "in no rank's mask: its 1 rank asked for 1 thread\n"},
        // Asked for all eight but bound to four: the short teams say it, not a note.
        placement_case{"asked_for_all",
                       {placed("a", 2, {0, 1}), placed("a", 2, {2, 3})},
                       4,
                       launched_by_mpirun,
                       ""},
        // Two ranks asking for the most threads: far more than the host has,
        // counted without overflow.
        placement_case{"asked_past_an_int",
                       {placed("a", 1, {0}), placed("a", 1, {1})},
                       most,
                       launched_by_mpirun,
                       ""},
        // The first host with idle processors is named, the others not.
        placement_case{"several_hosts_idle",
                       {placed("a", 1, {0, 1, 2, 3, 4, 5, 6, 7}), placed("b", 1, {0, 1}),
                        placed("c", 1, {0}), placed("d", 1, {0, 1, 2})},
                       1,
                       launched_by_mpirun,
                       "pibench-mpi: note: 6 of the 8 processors the job may use on host b (2-7) "
                       "are in no rank's mask: its 1 rank asked for 1 thread\n"},
        // Processors outside what the job could have used (a cgroup, the
        // launcher's affinity) are not idle.
        placement_case{"confined_and_all_used",
                       {placed("a", 1, {0, 1}, 16, {0, 1}), placed("a", 1, {0, 1}, 16, {0, 1})},
                       1,
                       launched_by_mpirun,
                       ""},
        placement_case{
            "confined_and_some_used",
            {placed("a", 1, {0}, 16, {0, 1, 2, 3}), placed("a", 1, {1}, 16, {0, 1, 2, 3})},
            1,
            launched_by_mpirun,
            "pibench-mpi: note: 2 of the 4 processors the job may use on host a (2-3) "
            "are in no rank's mask: its 2 ranks asked for 2 threads\n"},
        // The host's set is the union over its ranks.
        placement_case{"confined_each_its_own",
                       {placed("a", 1, {0}, 16, {0, 1}), placed("a", 1, {4}, 16, {4, 5})},
                       1,
                       launched_by_mpirun,
                       "pibench-mpi: note: 2 of the 4 processors the job may use on host a (1,5) "
                       "are in no rank's mask: its 2 ranks asked for 2 threads\n"},
        placement_case{
            "confined_to_what_was_asked",
            {placed("a", 2, {0, 1}, 16, {0, 1, 2, 3}), placed("a", 2, {2, 3}, 16, {0, 1, 2, 3})},
            2,
            launched_by_mpirun,
            ""},
        // A rank whose processors are unknown crowds no one, and its host's
        // idle processors cannot be told.
        placement_case{
            "unknown_masks", {placed("a", 8, {}), placed("a", 8, {})}, 8, launched_by_mpirun, ""},
        placement_case{"unknown_and_known_mask",
                       {placed("a", 2, {}), placed("a", 2, {0, 1})},
                       2,
                       launched_by_mpirun,
                       ""},
        placement_case{"unknown_mask_on_another_host",
                       {placed("a", 4, {}), placed("b", 4, {0, 1}, 2), placed("b", 4, {0, 1}, 2)},
                       4,
                       launched_by_mpirun,
                       "pibench-mpi: warning: ranks 1 and 2 on host b share processors 0-1 and ran "
                       "8 threads on those 2 processors: give each rank processors of its own with "
                       "mpirun --map-by slot:pe=1 --bind-to core\n"}),
    [](const testing::TestParamInfo<placement_case>& named) {
      return std::string(named.param.name);
    });

TEST(rank_lines, give_each_rank_its_own_team_host_and_processors) {
  EXPECT_EQ(
      rank_lines({placed("a", 4, {0, 1, 2, 3}), placed("b", 2, {5}), placed("a", 3, {4, 6})}, 4),
      "pibench-mpi: rank 0: host a, team 4 of 4, processors 0-3\n"
      "pibench-mpi: rank 1: host b, team 2 of 4, processors 5\n"
      "pibench-mpi: rank 2: host a, team 3 of 4, processors 4,6\n");
  // A request below 1 is a team of one.
  EXPECT_EQ(rank_lines({placed("a", 1, {0})}, 0),
            "pibench-mpi: rank 0: host a, team 1 of 1, processors 0\n");
  EXPECT_EQ(rank_lines({}, 4), "");
}

// What rank 0 reads of a rank's record: its host, load and processors.
rank_team through_record(const rank_team& sent) {
  rank_team read{7, 9, "stale", -1, 0.0, {99}, {99}};
  unpack_place(pack_place(sent), read);
  EXPECT_EQ(read.team_size, 7) << "the record leaves the team size alone";
  EXPECT_EQ(read.processors, 9) << "the record leaves the processor count alone";
  return read;
}

TEST(place_record, carries_host_load_and_processors) {
  const std::string longest(64, 'h');
  struct record_case {
    rank_team sent;
    std::string host;
  };
  const std::vector<record_case> cases = {
      {{1, 1, "node1", 15, 0.49, {0, 1, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7}}, "node1"},
      // Unknown processors and load stay unknown.
      {{1, 1, "n", 1, -1.0, {}, {}}, "n"},
      // The ends of each word of the masks, and the last processor held.
      {{1, 1, "big", 1024, 123.25, {0, 63, 64, 127, 128, 511, 1023}, {62, 63, 64, 65, 1000}},
       "big"},
      // A Linux host name is at most 64 bytes: it travels whole.
      {{1, 1, longest, 4, 0.0, {2}, {}}, longest},
      {{1, 1, "", 4, 0.0, {2}, {}}, "?"},
  };
  for (const record_case& c : cases) {
    const rank_team read = through_record(c.sent);
    EXPECT_EQ(read.host, c.host);
    EXPECT_EQ(read.host_processors, c.sent.host_processors) << c.host;
    EXPECT_EQ(read.load, c.sent.load) << c.host;
    EXPECT_EQ(read.cpus, c.sent.cpus) << c.host;
    EXPECT_EQ(read.usable, c.sent.usable) << c.host;
  }
}

TEST(place_record, has_one_size_and_cuts_what_it_cannot_hold) {
  // Every rank's the same size, whatever its host and masks.
  EXPECT_EQ(sizeof(place_record), 336U);
  const rank_team read = through_record(
      {1, 1, std::string(100, 'x') + "tail", 2, 0.0, {5, 1023, 1024, 4000}, {-1, 3}});
  EXPECT_EQ(read.host, std::string(67, 'x'));
  EXPECT_EQ(read.cpus, (std::vector<int>{5, 1023}));
  EXPECT_EQ(read.usable, (std::vector<int>{3}));
}

rank_team loaded(const char* host, int team, int processors, double load,
                 int host_processors = 16) {
  return rank_team{team, processors, host, host_processors, load, {}};
}

TEST(rank_team_warning, quotes_the_most_loaded_host) {
  // Short teams on three loaded hosts: the busiest is the one quoted. A rank
  // bound to fewer processors than threads did not lose them to the load.
  const std::string text =
      rank_team_warning({loaded("a", 3, 4, 1.2), loaded("z", 1, 1, 9.0), loaded("b", 1, 4, 3.4),
                         loaded("c", 2, 4, 2.1), loaded("d", 4, 4, 12.0)},
                        4, launched_by_mpirun, dynamic_by_load_average);
  const std::string load_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_NE(load_line.find("of host b (3.40)"), std::string::npos) << text;
  for (const char* other : {"1.20", "2.10", "9.00", "12.00"}) {
    EXPECT_EQ(text.find(other), std::string::npos) << other << " in " << text;
  }
}

TEST(rank_team_warning, sizes_the_cure_to_the_ranks_of_each_host) {
  // Two ranks on a host of 12 leave 6 each, one alone on another 12: the
  // cure divides each host's processors by its own ranks, not by all three.
  const std::string text = rank_team_warning(
      {loaded("a", 1, 1, 0.0, 12), loaded("a", 1, 1, 0.0, 12), loaded("b", 1, 1, 0.0, 12)}, 8);
  EXPECT_NE(text.find("give each of the 3 ranks processors of its own with mpirun --map-by "
                      "slot:pe=6, or lift the binding with --bind-to none; 2 ranks on a host of "
                      "12 processors leave 6 processors each, so ask for 6 threads\n"),
            std::string::npos)
      << text;
  // The busiest of several hosts sets the cure: 3 ranks on 9 leave 3.
  const std::string busiest = rank_team_warning(
      {loaded("a", 1, 1, 0.0, 12), loaded("a", 1, 1, 0.0, 12), loaded("b", 1, 1, 0.0, 9),
       loaded("b", 1, 1, 0.0, 9), loaded("b", 1, 1, 0.0, 9)},
      8, launched_by_srun);
  EXPECT_NE(busiest.find("give each of the 5 ranks processors of its own with srun -c 3; 3 "
                         "ranks on a host of 9 processors leave 3 processors each, so ask for 3 "
                         "threads\n"),
            std::string::npos)
      << busiest;
}

TEST(rank_team_warning, counts_the_most_threads_asked) {
  const std::string text =
      rank_team_warning({loaded("a", 1, 1, 0.0, 4), loaded("a", 1, 1, 0.0, 4)}, most);
  EXPECT_TRUE(
      text.starts_with("pibench-mpi: warning: 2 of 2 ranks ran fewer than the 2147483647 "
                       "threads asked (rank 0: 1 on 1 processor; rank 1: 1 on 1 "
                       "processor)\n"))
      << text;
  EXPECT_NE(text.find("2 ranks on a host of 4 processors leave 2 processors each, so ask for 2 "
                      "threads\n"),
            std::string::npos)
      << text;
}

}  // namespace
