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

// The team size a request stands for: the runtime runs one thread for a
// request below 1.
int threads_asked(std::int32_t thread_count);

// "<program>: warning: ..." and its cause, with a newline, when team is
// fewer than asked of a process that may use `processors` processors under
// a 15-minute load of `load` (negative: unknown); empty otherwise.
std::string team_warning(const char* program, std::int32_t thread_count, int team, int processors,
                         double load);

// pibench-mpi's warning about ranks with a short team: which ones (at most
// eight are named), the cause for each that it can tell and its cure, sized
// to the hosts the ranks ran on and to the launcher (srun's options when
// srun started the ranks, mpirun's otherwise); empty when every team is as
// asked.
std::string rank_team_warning(const std::vector<rank_team>& teams, std::int32_t thread_count,
                              bool srun = false);
