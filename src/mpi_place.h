// Where each rank of pibench-mpi runs, read by the rank itself and gathered
// to rank 0, outside the timed run.
#pragma once

#include <mpi.h>

#include <vector>

#include "placement.h"

// This process's host, the processors it may run on, those the job could
// have used and the host's load, as the launcher placed it: read before any
// region, whose binding may narrow the initial thread's own mask. Under
// SMPI: the simulated host, and no processors.
rank_team this_rank_place();

// The processors this rank's team runs on: the union of the masks that the
// threads of a region read, each its own, with the team and binding that
// the settings in force give (those of the run, when called after it).
// Empty where they cannot be read, and under SMPI.
std::vector<int> team_processors();

// Collective over comm, outside the timed run: rank 0 gets each rank's
// place in teams, which mpi_sum has filled.
void gather_places(const rank_team& mine, MPI_Comm comm, std::vector<rank_team>& teams);
