// Preloaded into pibench-mpi by tests, through MPI's profiling interface.
// Around MPI_Finalize it writes, on standard error, how many threads the
// process has left before it (once those already leaving have gone), and
// how many of the MPI library's plug-ins (mca_*.so) are mapped before and
// after it: "finalize_threads: N" and "finalize_components: BEFORE AFTER".
// With PIBENCH_SKIP_FINALIZE=1 it skips the finalize instead, silently, so
// that Open MPI's launcher takes the rank's exit, after a whole run, for one
// that never finalized: what its exit race makes of a rank that did.
#include <dirent.h>
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The process's threads when MPI had started: its own and MPI's.
std::set<std::string> threads_at_init;

std::set<std::string> threads_now() {
  std::set<std::string> threads;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') {
        threads.insert(entry->d_name);
      }
    }
    closedir(tasks);
  }
  return threads;
}

// A team member that its runtime has ended stays listed until the kernel has
// finished its exit: libomp has joined it by then, libgomp's detached ones
// may still be on their way out. On a busy host that can take a while. Those
// go by themselves, a team left running never does, so the threads started
// since MPI's start get this long to go before they are counted.
constexpr auto leaving_time = std::chrono::seconds(30);

std::set<std::string> threads_left() {
  const auto deadline = std::chrono::steady_clock::now() + leaving_time;
  while (true) {
    std::set<std::string> threads = threads_now();
    if (std::ranges::includes(threads_at_init, threads) ||
        std::chrono::steady_clock::now() > deadline) {
      return threads;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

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

extern "C" int MPI_Init(int* argc, char*** argv) {
  const int status = PMPI_Init(argc, argv);
  threads_at_init = threads_now();
  return status;
}

extern "C" int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  const int status = PMPI_Init_thread(argc, argv, required, provided);
  threads_at_init = threads_now();
  return status;
}

extern "C" int MPI_Finalize() {
  const char* skip = std::getenv("PIBENCH_SKIP_FINALIZE");
  if (skip != nullptr && std::string_view(skip) == "1") {
    return MPI_SUCCESS;
  }
  const auto threads = static_cast<int>(threads_left().size());
  const int before = mapped_components();
  const int status = PMPI_Finalize();
  std::fprintf(stderr, "finalize_threads: %d\nfinalize_components: %d %d\n", threads, before,
               mapped_components());
  return status;
}
