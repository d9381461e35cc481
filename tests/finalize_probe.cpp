// Preloaded into pibench-mpi by tests, through MPI's profiling interface.
// At MPI_Finalize it writes how many threads the process has left, as
// "finalize_threads: N" on standard error; with PIBENCH_SKIP_FINALIZE=1 it
// skips the finalize instead, silently, so that Open MPI's launcher takes
// the rank's exit, after a whole run, for one that never finalized: what its
// exit race makes of a rank that did.
#include <dirent.h>
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int MPI_Finalize() {
  const char* skip = std::getenv("PIBENCH_SKIP_FINALIZE");
  if (skip != nullptr && std::string_view(skip) == "1") {
    return MPI_SUCCESS;
  }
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
