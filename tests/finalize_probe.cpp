// Preloaded into pibench-mpi by tests, through MPI's profiling interface.
// Around MPI_Finalize it writes, on standard error, how many threads the
// process has left before it, and how many of the MPI library's plug-ins
// (mca_*.so) are mapped before and after it: "finalize_threads: N" and
// "finalize_components: BEFORE AFTER". With PIBENCH_SKIP_FINALIZE=1 it
// skips the finalize instead, silently, so that Open MPI's launcher takes
// the rank's exit, after a whole run, for one that never finalized: what its
// exit race makes of a rank that did.
#include <dirent.h>
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace {

int mapped_components() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> files;
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, 4, "mca_") == 0) {
      files.insert(line.substr(line.find('/')));
    }
  }
  return static_cast<int>(files.size());
}

}  // namespace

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
  const int before = mapped_components();
  const int status = PMPI_Finalize();
  std::fprintf(stderr, "finalize_threads: %d\nfinalize_components: %d %d\n", threads, before,
               mapped_components());
  return status;
}
