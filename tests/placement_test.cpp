#include "placement.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

rank_team placed(const char* host, int team, const std::vector<int>& cpus,
                 int host_processors = 8) {
  return rank_team{team, static_cast<int>(cpus.size()), host, host_processors, 0.0, cpus};
}

TEST(processor_list, writes_runs_as_ranges) {
  EXPECT_EQ(processor_list({}), "");
  EXPECT_EQ(processor_list({3}), "3");
  EXPECT_EQ(processor_list({0, 1, 2, 3, 8, 10, 11}), "0-3,8,10-11");
  EXPECT_EQ(processor_list({0, 2, 4}), "0,2,4");
}

TEST(placement_warning, says_nothing_of_a_sound_placement) {
  // Each rank its own processors, the host's all used.
  EXPECT_EQ(placement_warning({placed("a", 4, {0, 1, 2, 3}), placed("a", 4, {4, 5, 6, 7})}, 4), "");
  // Shared processors, but no more threads than they are.
  EXPECT_EQ(
      placement_warning(
          {placed("a", 4, {0, 1, 2, 3, 4, 5, 6, 7}), placed("a", 4, {0, 1, 2, 3, 4, 5, 6, 7})}, 4),
      "");
  // The same processor numbers on different hosts are different processors.
  EXPECT_EQ(
      placement_warning(
          {placed("a", 8, {0, 1, 2, 3, 4, 5, 6, 7}), placed("b", 8, {0, 1, 2, 3, 4, 5, 6, 7})}, 8),
      "");
}

TEST(placement_warning, names_ranks_that_crowd_shared_processors) {
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(placement_warning({placed("a", 8, all), placed("a", 8, all)}, 8),
            "pibench-mpi: warning: ranks 0 and 1 on host a share processors 0-7 and ran 16 threads "
            "on those 8 processors: give each rank processors of its own with mpirun --map-by "
            "slot:pe=4 --bind-to core\n");
  // Overlap through a third rank joins all three; rank 3 elsewhere is apart.
  EXPECT_EQ(placement_warning({placed("a", 3, {0, 1, 2}), placed("b", 2, {0, 1}),
                               placed("a", 3, {2, 3, 4}), placed("a", 3, {4, 5})},
                              3),
            "pibench-mpi: warning: ranks 0, 2 and 3 on host a share processors 0-5 and ran 9 "
            "threads on those 6 processors: give each rank processors of its own with mpirun "
            "--map-by slot:pe=2 --bind-to core\n"
            "pibench-mpi: note: 6 of the 8 processors of host b (2-7) are in no rank's mask: its 1 "
            "rank asked for 3 threads\n");
}

TEST(placement_warning, notes_idle_processors_only_where_fewer_were_asked) {
  EXPECT_EQ(placement_warning({placed("a", 2, {0, 1}), placed("a", 2, {2, 3})}, 2),
            "pibench-mpi: note: 4 of the 8 processors of host a (4-7) are in no rank's mask: its 2 "
            "ranks asked for 4 threads\n");
  // Asked for all eight but bound to four: the short teams say it, not a note.
  EXPECT_EQ(placement_warning({placed("a", 2, {0, 1}), placed("a", 2, {2, 3})}, 4), "");
}

}  // namespace
