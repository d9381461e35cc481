// Preloaded into pibench-mpi by a test, through MPI's profiling interface:
// at MPI_Finalize it writes how many threads the process has left, as
// "finalize_threads: N" on standard error.
#include <dirent.h>
#include <mpi.h>

#include <cstdio>

extern "C" int MPI_Finalize() {
  int threads = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      threads += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
  }
  std::fprintf(stderr, "finalize_threads: %d\n", threads);
  return PMPI_Finalize();
}
