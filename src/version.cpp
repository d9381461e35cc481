#include "version.h"

#include <omp.h>

#include "block_sum.h"

#if defined(KMP_VERSION_MAJOR) && defined(__linux__)
#include <link.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#endif

// The build passes these; a build that does not still compiles.
#if !defined(PIBENCH_VERSION)
#define PIBENCH_VERSION "unknown"
#endif
#if !defined(PIBENCH_GIT_DESCRIBE)
#define PIBENCH_GIT_DESCRIBE ""
#endif

namespace {

std::string dotted(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

#if defined(KMP_VERSION_MAJOR) && defined(__linux__)
// The file of the libomp this process loaded, its links resolved (Debian's
// libomp.so.5 is under the LLVM release's own folder, llvm-14); empty where
// none is found, as in a static build.
std::string loaded_libomp() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const std::string_view name = info->dlpi_name == nullptr ? "" : info->dlpi_name;
        const std::string_view base = name.substr(name.rfind('/') + 1);
        // libomp.so.5, libomp-14.so.5; not libompd or libomptarget.
        if (base.starts_with("libomp") && base.size() > 6 && (base[6] == '.' || base[6] == '-')) {
          *static_cast<std::string*>(data) = name;
          return 1;
        }
        return 0;
      },
      &found);
  if (found.empty()) {
    return found;
  }
  char resolved[PATH_MAX];
  return realpath(found.c_str(), resolved) != nullptr ? std::string(resolved) : found;
}
#endif

}  // namespace

std::string compiler_text() {
#if defined(__clang__)
  return "Clang " + dotted(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return "GCC " + dotted(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string openmp_runtime_text() {
  // Appended piece by piece: "text" + std::string&& trips a false -Wrestrict
  // in GCC 12 for 32-bit targets.
  std::string spec = " (OpenMP ";
  spec += std::to_string(_OPENMP);
  spec += ")";
#if defined(KMP_VERSION_MAJOR)
  // libomp's own version (KMP_VERSION=1) is a fixed 5.0.20140926 in every
  // LLVM release, and libomp need not come with the compiler: the file
  // loaded says which libomp ran.
#if defined(__linux__)
  const std::string file = loaded_libomp();
  if (!file.empty()) {
    return "LLVM libomp " + file + spec;
  }
#endif
  return "LLVM libomp" + spec;
#elif defined(__GNUC__) && !defined(__clang__)
  // libgomp comes with GCC and has its version.
  return "libgomp " + dotted(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__) + spec;
#else
  return "unknown" + spec;
#endif
}

std::string block_sum_text() {
  return std::string(block_sum_chosen().label) + " (this build has: " + block_sum_labels() + ")";
}

std::string version_text(const char* program, const char* mpi_library) {
  const std::string describe = PIBENCH_GIT_DESCRIBE;
  std::string text = std::string(program) + " " + PIBENCH_VERSION;
  // Empty only where the build was not made from a git checkout; cppcheck
  // does not see the build's definition.
  // cppcheck-suppress knownConditionTrueFalse
  if (!describe.empty()) {
    text += " (git " + describe + ")";
  }
  text += "\n";
  text += "compiler: " + compiler_text() + "\n";
  text += "OpenMP runtime: " + openmp_runtime_text() + "\n";
  text += "block sum: " + block_sum_text() + "\n";
  if (mpi_library != nullptr) {
    text += std::string("MPI library: ") + mpi_library + "\n";
  }
  return text;
}
