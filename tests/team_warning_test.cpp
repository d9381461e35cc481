#include "team_warning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(team_warning, says_nothing_when_the_team_is_as_asked) {
  EXPECT_EQ(team_warning("pibench", 4, 4, 16, 3.0), "");
  // A request below 1 is a team of one.
  EXPECT_EQ(team_warning("pibench", 0, 1, 1, 0.0), "");
  EXPECT_EQ(team_warning("pibench", -7, 1, 16, 9.0), "");
}

TEST(team_warning, gives_the_cause_it_can_tell) {
  EXPECT_EQ(team_warning("pibench", 8, 1, 15, 7.9),
            "pibench: warning: 1 of the 8 threads asked ran: the OpenMP runtime takes the "
            "15-minute load average (7.90) off the 15 processors\n");
  // Exactly as many processors as threads: the load, not the processors.
  EXPECT_EQ(team_warning("pibench", 4, 3, 4, 1.2),
            "pibench: warning: 3 of the 4 threads asked ran: the OpenMP runtime takes the "
            "15-minute load average (1.20) off the 4 processors\n");
  EXPECT_EQ(team_warning("pibench", 5, 4, 4, 0.0),
            "pibench: warning: 4 of the 5 threads asked ran: more threads were asked than the 4 "
            "processors the process may use, and the OpenMP runtime grants no more threads than "
            "processors\n");
  EXPECT_EQ(team_warning("pibench", 5, 3, 4, 1.0),
            "pibench: warning: 3 of the 5 threads asked ran: more threads were asked than the 4 "
            "processors the process may use, and the OpenMP runtime takes the 15-minute load "
            "average (1.00) off them\n");
  // libgomp takes floor(load + 0.1): 0.89 takes nothing, and nor does an unknown load.
  for (const double load : {0.89, -1.0}) {
    EXPECT_EQ(team_warning("pibench", 2, 1, 1, load),
              "pibench: warning: 1 of the 2 threads asked ran: more threads were asked than the 1 "
              "processor the process may use, and the OpenMP runtime grants no more threads than "
              "processors\n")
        << load;
    EXPECT_EQ(team_warning("pibench", 2, 1, 8, load),
              "pibench: warning: 1 of the 2 threads asked ran on 8 processors: the OpenMP runtime "
              "granted no more, for a reason it does not say (a thread limit such as "
              "OMP_THREAD_LIMIT, or its own dynamic adjustment)\n")
        << load;
  }
}

rank_team rank_on(const char* host, int team, int processors, int host_processors = 16,
                  double load = 0.0) {
  return rank_team{team, processors, host, host_processors, load, {}};
}

TEST(rank_team_warning, says_nothing_when_every_team_is_as_asked) {
  EXPECT_EQ(rank_team_warning({rank_on("a", 4, 4), rank_on("b", 4, 16)}, 4), "");
  EXPECT_EQ(rank_team_warning({rank_on("a", 1, 1)}, 0), "");
}

TEST(rank_team_warning, tells_binding_from_load_at_the_boundary) {
  // Fewer processors than threads: the binding, and its cure sized to the host.
  const std::string bound = rank_team_warning({rank_on("a", 1, 1), rank_on("a", 1, 1)}, 4);
  EXPECT_EQ(bound,
            "pibench-mpi: warning: 2 of 2 ranks ran fewer than the 4 threads asked (rank 0: 1 on 1 "
            "processor; rank 1: 1 on 1 processor)\n"
            "pibench-mpi: a rank bound to fewer processors than threads gets no more threads than "
            "processors: give each of the 2 ranks processors of its own with mpirun --map-by "
            "slot:pe=4, or lift the binding with --bind-to none\n");
  // Exactly as many processors as threads: the load.
  const std::string loaded =
      rank_team_warning({rank_on("a", 4, 4), rank_on("b", 2, 4, 16, 2.3)}, 4);
  EXPECT_EQ(loaded,
            "pibench-mpi: warning: 1 of 2 ranks ran fewer than the 4 threads asked (rank 1: 2 on 4 "
            "processors)\n"
            "pibench-mpi: with dynamic adjustment on, the OpenMP runtime takes the 15-minute load "
            "average, rounded, off the threads asked (2.30 on b): the machine is busy\n");
}

TEST(rank_team_warning, sizes_the_cure_to_the_crowded_host) {
  // Four ranks on a host of 15 processors: pe=3, and at most 3 threads each.
  std::vector<rank_team> teams(4, rank_on("node1", 1, 1, 15));
  const std::string text = rank_team_warning(teams, 4);
  EXPECT_NE(text.find("give each of the 4 ranks processors of its own with mpirun --map-by "
                      "slot:pe=3, or lift the binding with --bind-to none; 4 ranks on a host of "
                      "15 processors leave 3 processors each, so ask for 3 threads\n"),
            std::string::npos)
      << text;
}

TEST(rank_team_warning, names_at_most_eight_ranks) {
  for (const int short_ranks : {8, 9, 12}) {
    std::vector<rank_team> teams(static_cast<std::size_t>(short_ranks), rank_on("a", 1, 1, 64));
    teams.push_back(rank_on("b", 2, 2, 64));
    const std::string text = rank_team_warning(teams, 2);
    const std::string first_line = text.substr(0, text.find('\n'));
    EXPECT_NE(first_line.find(std::to_string(short_ranks) + " of " +
                              std::to_string(short_ranks + 1) + " ranks"),
              std::string::npos)
        << first_line;
    EXPECT_NE(first_line.find("rank 7: 1 on 1 processor"), std::string::npos) << first_line;
    EXPECT_EQ(first_line.find("rank 8:"), std::string::npos) << first_line;
    const bool more = first_line.ends_with("; ...)");
    EXPECT_EQ(more, short_ranks > 8) << first_line;
  }
}

}  // namespace

namespace {

TEST(rank_team_warning, gives_srun_options_where_srun_started_the_ranks) {
  const std::vector<rank_team> teams(2, rank_team{2, 2, "a", 16, 0.0, {}});
  const std::string text = rank_team_warning(teams, 4, true);
  EXPECT_NE(text.find("give each of the 2 ranks processors of its own with srun -c 4\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("mpirun"), std::string::npos) << text;
}

}  // namespace

namespace {

TEST(rank_team_warning, keeps_a_long_host_name_whole) {
  const std::string host(200, 'h');
  const std::vector<rank_team> teams = {rank_team{1, 4, host, 4, 3.0, {}}};
  EXPECT_NE(rank_team_warning(teams, 4).find("(3.00 on " + host + "): the machine is busy\n"),
            std::string::npos);
}

}  // namespace
