// What ran against what was asked: the warnings both drivers write on
// standard error when a team is smaller than asked. Nothing here prints, so
// tests can call it with any machine they like.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "placement.h"

// The 15-minute load average as it bears on the teams: libgomp takes it off
// them; where there is none, or the runtime does not look at it, negative.
double load_average_15();

// How the OpenMP runtime sizes a team below the processors, as far as the
// warnings can tell.
enum dynamic_rule {
  // Dynamic adjustment off: teams are as asked unless a limit cuts them.
  dynamic_off,
  // libgomp: the 15-minute load average plus 0.1, rounded down, off the
  // threads asked (at most the processors).
  dynamic_by_load_average,
  // LLVM's libomp in its load_balance mode, the default of KMP_DYNAMIC_MODE:
  // fewer threads when the machine already runs many.
  dynamic_by_running_threads,
  // Another runtime, or another mode of libomp's.
  dynamic_unknown,
};

// The rule of this build's runtime with dynamic adjustment on; under libomp
// it follows KMP_DYNAMIC_MODE as the runtime reads it.
dynamic_rule dynamic_rule_in_use();

// "<program>: warning: ..." and its cause under `rule`, with a newline, when
// team is fewer than asked of a process that may use `processors`
// processors under a 15-minute load of `load` (negative: unknown); empty
// otherwise.
std::string team_warning(const char* program, std::int32_t thread_count, int team, int processors,
                         double load, dynamic_rule rule);

// pibench-mpi's warning about ranks with a short team: which ones (at most
// eight are named), the cause for each that it can tell and its cure, sized
// to the hosts the ranks ran on and to the launcher (srun's options when
// srun started the ranks, the process's own processors where none did,
// mpirun's otherwise) and to the runtime's rule;
// empty when every team is as asked.
std::string rank_team_warning(const std::vector<rank_team>& teams, std::int32_t thread_count,
                              launcher_kind launcher = launched_by_mpirun,
                              dynamic_rule rule = dynamic_rule_in_use());
