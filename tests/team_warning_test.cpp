/*
 * Pins the wording of the warnings given when OpenMP teams come out smaller than asked:
 * team_warning for one process, rank_team_warning for the ranks of a job. The cases pass in
 * made-up teams, processors and loads, and no parallel region runs here; only the check of
 * dynamic_rule_in_use looks at the build and the environment. Many expectations are whole
 * messages, often a shared first line joined to the part that varies, so rewording a message means
 * changing each string that spells it out.
 */
#include "team_warning.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// One call of team_warning and its exact result. The rows are filled by position, and the three
// integers in the middle (threads asked, threads that ran, processors) would swap without a
// compile error. A load of -1.0 stands for an unknown one. The rule comes first here but last in
// the call.
struct team_case {
  dynamic_rule rule;
  std::int32_t thread_count;
  int team;
  int processors;
  double load;
  std::string warning;
};

TEST(team_warning, gives_the_cause_the_runtime_applies) {
  // With one processor and a team of one, this text is expected whether the load is too small to
  // count, unknown, or the rule itself is unknown.
  const std::string no_more_than_1 =
      "pibench: warning: 1 of the 2 threads asked ran: more threads were asked than the 1 "
      "processor the process may use, and the OpenMP runtime grants no more threads than "
      "processors\n";
  // Eight processors could hold the two threads asked, so the processors are not the cause; with
  // no usable load or rule either, the message must admit that it does not know.
  const std::string unknown_on_8 =
      "pibench: warning: 1 of the 2 threads asked ran on 8 processors: the OpenMP runtime "
      "granted no more, for a reason it does not say (a thread limit such as "
      "OMP_THREAD_LIMIT, or its own dynamic adjustment)\n";
  // Starts with a space because it is appended to two different sentence openings. Being a
  // std::string, it also lets the string literals before it be joined with +.
  const std::string libomp_rule =
      " when the machine already runs many: it counts the threads running there "
      "(KMP_DYNAMIC_MODE=load_balance, its default)\n";
  // The rows fix the order in which causes are tried. A team as large as asked, counting a request
  // below 1 as 1, gives no text. A team equal to the processors is put down to them even under
  // load: 4 asked, 2 ran on 2 at load 3.0. Only then does the rule speak. For libgomp, 2.95 plus
  // 0.1 is 3.05, so 3 come off 8 and 5 run; without the 0.1 only 2 would. At 7.9, 8 come off 8,
  // yet a team never falls below one.
  const team_case cases[] = {
      // the team as asked; a request below 1 is a team of one
      {dynamic_by_load_average, 4, 4, 16, 3.0, ""},
      {dynamic_by_load_average, 0, 1, 1, 0.0, ""},
      {dynamic_by_load_average, -7, 1, 16, 9.0, ""},
      {dynamic_by_running_threads, 4, 4, 16, -1.0, ""},
      // libgomp: the load plus 0.1, rounded down, off the threads asked
      {dynamic_by_load_average, 8, 4, 15, 4.36,
       "pibench: warning: 4 of the 8 threads asked ran: with dynamic adjustment on, the OpenMP "
       "runtime takes the 15-minute load average (4.36) plus 0.1, rounded down (4), off the 8 "
       "threads asked\n"},
      {dynamic_by_load_average, 8, 1, 15, 7.9,
       "pibench: warning: 1 of the 8 threads asked ran: with dynamic adjustment on, the OpenMP "
       "runtime takes the 15-minute load average (7.90) plus 0.1, rounded down (8), off the 8 "
       "threads asked\n"},
      // exactly as many processors as threads: the load, not the processors
      {dynamic_by_load_average, 4, 3, 4, 1.2,
       "pibench: warning: 3 of the 4 threads asked ran: with dynamic adjustment on, the OpenMP "
       "runtime takes the 15-minute load average (1.20) plus 0.1, rounded down (1), off the 4 "
       "threads asked\n"},
      // more threads than processors: the load comes off the processors
      {dynamic_by_load_average, 5, 3, 4, 1.0,
       "pibench: warning: 3 of the 5 threads asked ran: with dynamic adjustment on, the OpenMP "
       "runtime takes the 15-minute load average (1.00) plus 0.1, rounded down (1), off the 4 "
       "processors the process may use, fewer than the 5 threads asked\n"},
      // one processor: whatever the load, the team of one is the processor's doing
      {dynamic_by_load_average, 4, 1, 1, 4.52,
       "pibench: warning: 1 of the 4 threads asked ran: more threads were asked than the 1 "
       "processor the process may use, and the OpenMP runtime grants no more threads than "
       "processors\n"},
      {dynamic_by_load_average, 5, 4, 4, 0.0,
       "pibench: warning: 4 of the 5 threads asked ran: more threads were asked than the 4 "
       "processors the process may use, and the OpenMP runtime grants no more threads than "
       "processors\n"},
      // libgomp takes floor(load + 0.1): 0.9 takes one, 0.89 nothing, nor does an unknown load
      {dynamic_by_load_average, 2, 1, 8, 0.9,
       "pibench: warning: 1 of the 2 threads asked ran: with dynamic adjustment on, the OpenMP "
       "runtime takes the 15-minute load average (0.90) plus 0.1, rounded down (1), off the 2 "
       "threads asked\n"},
      {dynamic_by_load_average, 8, 5, 15, 2.95,
       "pibench: warning: 5 of the 8 threads asked ran: with dynamic adjustment on, the OpenMP "
       "runtime takes the 15-minute load average (2.95) plus 0.1, rounded down (3), off the 8 "
       "threads asked\n"},
      {dynamic_by_load_average, 2, 1, 1, 0.89, no_more_than_1},
      {dynamic_by_load_average, 2, 1, 1, -1.0, no_more_than_1},
      {dynamic_by_load_average, 2, 1, 8, 0.89, unknown_on_8},
      {dynamic_by_load_average, 2, 1, 8, -1.0, unknown_on_8},
      // libomp: the threads already running, whatever the load average
      {dynamic_by_running_threads, 8, 4, 15, -1.0,
       "pibench: warning: 4 of the 8 threads asked ran: with dynamic adjustment on, LLVM's "
       "OpenMP runtime grants fewer threads than asked" +
           libomp_rule},
      {dynamic_by_running_threads, 8, 4, 15, 7.0,
       "pibench: warning: 4 of the 8 threads asked ran: with dynamic adjustment on, LLVM's "
       "OpenMP runtime grants fewer threads than asked" +
           libomp_rule},
      {dynamic_by_running_threads, 4, 1, 2, -1.0,
       "pibench: warning: 1 of the 4 threads asked ran: with dynamic adjustment on, LLVM's "
       "OpenMP runtime grants fewer threads than the 2 processors the process may use" +
           libomp_rule},
      // a team of every processor is the processors' doing, under either rule
      {dynamic_by_load_average, 4, 2, 2, 3.0,
       "pibench: warning: 2 of the 4 threads asked ran: more threads were asked than the 2 "
       "processors the process may use, and the OpenMP runtime grants no more threads than "
       "processors\n"},
      {dynamic_by_running_threads, 4, 2, 2, -1.0,
       "pibench: warning: 2 of the 4 threads asked ran: more threads were asked than the 2 "
       "processors the process may use, and the OpenMP runtime grants no more threads than "
       "processors\n"},
      // another runtime or mode: neither rule is claimed
      {dynamic_unknown, 2, 1, 8, 5.0, unknown_on_8},
      {dynamic_unknown, 2, 1, 1, 5.0, no_more_than_1},
  };
  for (const team_case& c : cases) {
    // The rows have no names, so the streamed values are what identifies a failing one; EXPECT
    // rather than ASSERT lets the rows after it still run.
    EXPECT_EQ(team_warning("pibench", c.thread_count, c.team, c.processors, c.load, c.rule),
              c.warning)
        << "rule " << c.rule << ", " << c.team << " of " << c.thread_count << " on " << c.processors
        << ", load " << c.load;
  }
}

// The branch is chosen at compile time by KMP_VERSION_MAJOR, a macro from LLVM's omp.h. Without
// that header in view, the preprocessor would take the other branch with no error.
TEST(dynamic_rule_in_use, is_the_rule_of_the_runtime_built_with) {
#if defined(KMP_VERSION_MAJOR)
  // The tests run libomp in its thread_limit mode only where they set it.
  const char* mode = std::getenv("KMP_DYNAMIC_MODE");
  // The whole || expression is the condition of the ?:, and the null check must come first, since
  // a string_view cannot be built from a null pointer. An unset variable counts as load_balance,
  // libomp's default.
  EXPECT_EQ(dynamic_rule_in_use(), mode == nullptr || std::string_view(mode) == "load_balance"
                                       ? dynamic_by_running_threads
                                       : dynamic_unknown);
#else
  EXPECT_EQ(dynamic_rule_in_use(), dynamic_by_load_average);
#endif
}

// Takes the host first, unlike rank_team itself, which starts with the team and the processor
// count. The processor numbers stay empty, so these ranks have a count of processors but no list
// of them.
rank_team rank_on(const char* host, int team, int processors, int host_processors = 16,
                  double load = 0.0) {
  return rank_team{team, processors, host, host_processors, load, {}};
}

TEST(rank_team_warning, says_nothing_when_every_team_is_as_asked) {
  EXPECT_EQ(rank_team_warning({rank_on("a", 4, 4), rank_on("b", 4, 16)}, 4), "");
  // A request of 0 is treated as 1, so a team of one is not short.
  EXPECT_EQ(rank_team_warning({rank_on("a", 1, 1)}, 0), "");
}

TEST(rank_team_warning, tells_binding_from_load_at_the_boundary) {
  // Fewer processors than threads: the binding, and its cure sized to the host.
  const std::string bound = rank_team_warning({rank_on("a", 1, 1), rank_on("a", 1, 1)}, 4);
  // The host's 16 processors shared by 2 ranks leave 8 each, more than the 4 threads asked, so the
  // cure stops at pe=4 and no advice to ask for fewer threads follows.
  EXPECT_EQ(bound,
            "pibench-mpi: warning: 2 of 2 ranks ran fewer than the 4 threads asked (rank 0: 1 on 1 "
            "processor; rank 1: 1 on 1 processor)\n"
            "pibench-mpi: a rank bound to fewer processors than threads gets no more threads than "
            "processors: give each of the 2 ranks processors of its own with mpirun --map-by "
            "slot:pe=4, or lift the binding with --bind-to none\n");
  // Exactly as many processors as threads: the load.
  const std::string loaded = rank_team_warning({rank_on("a", 4, 4), rank_on("b", 2, 4, 16, 2.3)}, 4,
                                               launched_by_mpirun, dynamic_by_load_average);
  // Rank 1 has the 4 processors it needs, so binding is ruled out: 2.3 plus 0.1 rounds down to 2,
  // and 4 less 2 is the team of 2 that ran.
  EXPECT_EQ(loaded,
            "pibench-mpi: warning: 1 of 2 ranks ran fewer than the 4 threads asked (rank 1: 2 on 4 "
            "processors)\n"
            "pibench-mpi: with dynamic adjustment on, the OpenMP runtime takes the 15-minute load "
            "average of host b (2.30) plus 0.1, rounded down (2), off the 4 threads asked; "
            "OMP_DYNAMIC=false runs the teams asked\n");
}

TEST(rank_team_warning, gives_the_load_cause_of_the_runtime_in_use) {
  const std::string first_line =
      "pibench-mpi: warning: 2 of 3 ranks ran fewer than the 8 threads asked (rank 1: 5 on 8 "
      "processors; rank 2: 3 on 16 processors)\n";
  // Rank 0 got its 8 threads and must not be counted. The others have at least 8 processors each,
  // which rules out binding, and their teams fit libgomp's rule: 8 less 3 is 5 at load 3.4, 8 less
  // 5 is 3 at 5.1. Host c, the more loaded of the two, is the one named.
  const std::vector<rank_team> teams = {rank_on("a", 8, 8, 16, 4.0), rank_on("b", 5, 8, 16, 3.4),
                                        rank_on("c", 3, 16, 16, 5.1)};
  // OMP_DYNAMIC=false is offered only under the two rules that blame dynamic adjustment; the other
  // two end without a cure.
  const std::pair<dynamic_rule, std::string> cases[] = {
      // libgomp: the most loaded host's load, off the threads asked
      {dynamic_by_load_average,
       "pibench-mpi: with dynamic adjustment on, the OpenMP runtime takes the 15-minute load "
       "average of host c (5.10) plus 0.1, rounded down (5), off the 8 threads asked; "
       "OMP_DYNAMIC=false runs the teams asked\n"},
      // libomp: the threads running there
      {dynamic_by_running_threads,
       "pibench-mpi: with dynamic adjustment on, LLVM's OpenMP runtime grants fewer threads than "
       "asked when host c already runs many: it counts the threads running there "
       "(KMP_DYNAMIC_MODE=load_balance, its default); OMP_DYNAMIC=false runs the teams asked\n"},
      // neither rule: no cause is made up
      {dynamic_unknown,
       "pibench-mpi: the OpenMP runtime granted fewer threads than asked on host c, for a reason "
       "it does not say (a thread limit such as OMP_THREAD_LIMIT, or its own dynamic "
       "adjustment)\n"},
      // OMP_DYNAMIC=false: not the load, whatever it is
      {dynamic_off,
       "pibench-mpi: the OpenMP runtime granted fewer threads than asked on host c, for a reason "
       "it does not say (a thread limit such as OMP_THREAD_LIMIT; dynamic adjustment is off)\n"},
  };
  for (const auto& [rule, cause] : cases) {
    EXPECT_EQ(rank_team_warning(teams, 8, launched_by_mpirun, rule), first_line + cause) << rule;
  }
  // libgomp under a load that rounds to nothing: not the load either.
  EXPECT_EQ(
      rank_team_warning({rank_on("a", 3, 4, 16, 0.85)}, 4, launched_by_mpirun,
                        dynamic_by_load_average),
      "pibench-mpi: warning: the job's one rank ran fewer than the 4 threads asked (rank 0: 3 "
      "on 4 processors)\n"
      "pibench-mpi: the OpenMP runtime granted fewer threads than asked on host a, for a "
      "reason it does not say (a thread limit such as OMP_THREAD_LIMIT, or its own dynamic "
      "adjustment)\n");
}

TEST(rank_team_warning, sizes_the_cure_to_the_crowded_host) {
  // Four ranks on a host of 15 processors: pe=3, and at most 3 threads each.
  std::vector<rank_team> teams(4, rank_on("node1", 1, 1, 15));
  // 15 divided by 4 rounds down to 3, below the 4 threads asked, so here the advice to ask for
  // fewer threads must appear as well.
  const std::string text = rank_team_warning(teams, 4);
  EXPECT_NE(text.find("give each of the 4 ranks processors of its own with mpirun --map-by "
                      "slot:pe=3, or lift the binding with --bind-to none; 4 ranks on a host of "
                      "15 processors leave 3 processors each, so ask for 3 threads\n"),
            std::string::npos)
      << text;
}

TEST(rank_team_warning, speaks_of_one_rank_and_one_thread_as_such) {
  // One rank on a host of one processor: no "1 ranks", no "1 threads".
  EXPECT_EQ(
      rank_team_warning({rank_on("solo", 1, 1, 1)}, 4),
      "pibench-mpi: warning: the job's one rank ran fewer than the 4 threads asked (rank 0: 1 "
      "on 1 processor)\n"
      "pibench-mpi: a rank bound to fewer processors than threads gets no more threads than "
      "processors: give the rank processors of its own with mpirun --map-by slot:pe=1, or "
      "lift the binding with --bind-to none; a rank alone on a host of 1 processor gets no "
      "more, so ask for 1 thread\n");
}

TEST(rank_team_warning, names_at_most_eight_ranks) {
  // Eight is the most that are named, nine the first count that must be cut, and twelve lies well
  // past it. The added rank on host b has its full team, so it raises the total but not the number
  // of short ranks.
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
    // With eight short ranks, rank 8 is the full one on host b; with more, it is the ninth short
    // one. Neither may be listed.
    EXPECT_EQ(first_line.find("rank 8:"), std::string::npos) << first_line;
    const bool more = first_line.ends_with("; ...)");
    EXPECT_EQ(more, short_ranks > 8) << first_line;
  }
}

}  // namespace

namespace {

TEST(rank_team_warning, gives_srun_options_where_srun_started_the_ranks) {
  // Two ranks on 16 processors could have 8 each, so the cure is capped at the 4 threads asked.
  const std::vector<rank_team> teams(2, rank_team{2, 2, "a", 16, 0.0, {}});
  const std::string text = rank_team_warning(teams, 4, launched_by_srun);
  EXPECT_NE(text.find("give each of the 2 ranks processors of its own with srun -c 4\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("mpirun"), std::string::npos) << text;
}

}  // namespace

namespace {

TEST(rank_team_warning, names_the_processes_own_processors_where_no_launcher_started_it) {
  // pibench-mpi started directly under taskset -c 0-3 with 8 threads asked:
  // its team of 4 is the processors', and no launcher's option applies.
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  const std::string first_line =
      "pibench-mpi: warning: the job's one rank ran fewer than the 8 threads asked (rank 0: 4 on "
      "4 processors)\n"
      "pibench-mpi: a rank bound to fewer processors than threads gets no more threads than "
      "processors: started without a launcher, the process ";
  // The usable processors decide the cure. With 15 usable, the rank's own 0-3 are kept and 4-7
  // added to reach the 8 threads asked, hence 0-7. When the usable set is no larger than its own,
  // only fewer threads or a wider start can help.
  const std::pair<std::vector<int>, std::string> cases[] = {
      // From a shell that may use all 15: eight of them, its own first.
      {all,
       "runs on the processors it was started on: start it on 8 of the 15 processors it may "
       "use, as taskset -c 0-7 does\n"},
      // From a shell under the same taskset: no more to be had.
      {{0, 1, 2, 3},
       "may use no more than its 4 processors (0-3): ask for 4 threads, or start it, and what "
       "starts it, on more (taskset, numactl, or the cpuset of its container or batch job)\n"},
  };
  for (const auto& [usable, cure] : cases) {
    // The load of 30.0 is a decoy: with 4 processors for 8 threads, the processors must be blamed
    // even under libgomp's load rule.
    const rank_team direct{4, 4, "vm", 15, 30.0, {0, 1, 2, 3}, usable};
    const std::string text =
        rank_team_warning({direct}, 8, launched_by_none, dynamic_by_load_average);
    EXPECT_EQ(text, first_line + cure);
    for (const char* launcher : {"mpirun", "srun", "--bind-to", "--map-by"}) {
      EXPECT_EQ(text.find(launcher), std::string::npos) << launcher << " in " << text;
    }
  }
}

}  // namespace

namespace {

TEST(rank_team_warning, keeps_a_long_host_name_whole) {
  const std::string host(200, 'h');
  const std::vector<rank_team> teams = {rank_team{1, 4, host, 4, 3.0, {}}};
  // The host name is searched for together with the text after it, so a message built in a buffer
  // too short for 200 characters would fail here. The rank has as many processors as threads,
  // which leads to the load message, the one that quotes the host.
  EXPECT_NE(rank_team_warning(teams, 4, launched_by_mpirun, dynamic_by_load_average)
                .find("of host " + host + " (3.00) plus 0.1, rounded down (3),"),
            std::string::npos);
}

}  // namespace
