// The two collectives of pibench-mpi, timed apart by MPI_Wtime, each after a
// barrier (under smpirun, the simulator's clock; bench/smpi_sweep.py):
//   the combine: the sum of one step a rank, as pibench-mpi times its run;
//   the placement gather: every rank's place to rank 0, after the report.
// Each rank's team has THREADS threads (the argument, 1 without it). Rank 0
// prints "combine SECONDS" and "gather SECONDS".
#include <mpi.h>
#include <omp.h>

#include <cstdio>
#include <vector>

#include "mpi_place.h"
#include "mpi_sum.h"
#include "parse.h"

int main(int argc, char** argv) {
  int provided = MPI_THREAD_SINGLE;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  omp_set_num_threads(argc > 1 ? parse_int32(argv[1]) : 1);
  const rank_team place = this_rank_place();
  std::vector<rank_team> teams;

  MPI_Barrier(MPI_COMM_WORLD);
  const double combine_start = MPI_Wtime();
  mpi_sum(ranks, 1.0 / ranks, MPI_COMM_WORLD, teams);
  const double combine_end = MPI_Wtime();

  MPI_Barrier(MPI_COMM_WORLD);
  const double gather_start = MPI_Wtime();
  gather_places(place, MPI_COMM_WORLD, teams);
  const double gather_end = MPI_Wtime();

  if (rank == 0) {
    std::printf("combine %.9f\ngather %.9f\n", combine_end - combine_start,
                gather_end - gather_start);
  }
  MPI_Finalize();
  return 0;
}
