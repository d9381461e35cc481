/*
 * Checks the version report by splitting it into lines and comparing each with a pattern or with
 * the function that supplies that part. Those functions are then tested on their own against
 * compiler macros, the process's memory map and processor feature probes. Expected values
 * therefore follow the build and the machine, and the preprocessor picks one branch per platform.
 */
#include "version.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "block_sum.h"

namespace {

// getline drops the newline and yields no extra empty line after a final one, so "a\nb\n" gives
// two lines. A missing final newline would go unnoticed here.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(version, has_its_keys_in_order) {
  const std::string text = version_text("pibench");
  ASSERT_TRUE(text.ends_with("\n")) << text;
  const std::vector<std::string> lines = lines_of(text);
  // ASSERT rather than EXPECT: the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(lines.size(), 4U) << text;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(pibench \d+\.\d+\.\d+( \(git \S+\))?)")))
      << lines[0];
  EXPECT_EQ(lines[1], "compiler: " + compiler_text());
  EXPECT_EQ(lines[2], "OpenMP runtime: " + openmp_runtime_text());
  EXPECT_EQ(lines[3], "block sum: " + block_sum_text());
  EXPECT_TRUE(std::regex_match(compiler_text(), std::regex(R"((GCC|Clang) \d+\.\d+\.\d+)")))
      << compiler_text();
}

// libgomp comes with GCC and has its version; libomp's own is a fixed
// 5.0.20140926, so it is named by the file this process mapped.
TEST(version, names_the_openmp_runtime_that_runs) {
  const std::string text = openmp_runtime_text();
  const std::string spec = " (OpenMP " + std::to_string(_OPENMP) + ")";
#if defined(KMP_VERSION_MAJOR) && defined(__linux__)
  std::smatch found;
  // The match holds iterators into text, so text has to outlive it. Group 1 is the library path.
  ASSERT_TRUE(std::regex_match(text, found,
                               std::regex(R"(LLVM libomp (/\S+/libomp[-.]\S*) \(OpenMP \d{6}\))")))
      << text;
  EXPECT_TRUE(text.ends_with(spec)) << text;
  std::ifstream maps("/proc/self/maps");
  bool mapped = false;
  for (std::string line; std::getline(maps, line);) {
    // The leading space makes the whole path match: /usr/lib/libomp.so does not pass for
    // /opt/usr/lib/libomp.so. If the maps cannot be opened, mapped stays false and the test fails.
    mapped = mapped || line.ends_with(" " + found[1].str());
  }
  EXPECT_TRUE(mapped) << found[1] << " is not mapped into this process";
  EXPECT_EQ(text.find("5.0.20140926"), std::string::npos) << text;
#elif defined(__GNUC__) && !defined(__clang__)
  EXPECT_EQ(text, "libgomp " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) +
                      "." + std::to_string(__GNUC_PATCHLEVEL__) + spec);
#else
  EXPECT_TRUE(text.ends_with(spec)) << text;
#endif
}

TEST(version, adds_the_mpi_library_last) {
  const std::vector<std::string> lines =
      lines_of(version_text("pibench-mpi", "Open MPI v4.1.4, package: Debian OpenMPI"));
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_TRUE(lines[0].starts_with("pibench-mpi ")) << lines[0];
  EXPECT_EQ(lines[4], "MPI library: Open MPI v4.1.4, package: Debian OpenMPI");
}

// Runs under emulated processors too (variants_on_*): the variant named is
// the one this processor gets.
TEST(version, names_the_block_sum_variant_this_processor_gets) {
#if defined(__x86_64__) || defined(__i386__)
  std::string chosen = __builtin_cpu_supports("avx2") ? "AVX2 lanes" : "SSE2 lanes";
  // Both features are required; with avx512f alone the choice stays at AVX2 or SSE2.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
    chosen = "AVX-512 lanes";
  }
  const std::string built = "AVX-512 lanes, AVX2 lanes, SSE2 lanes, plain loop";
#else
  const std::string chosen = "plain loop";
  const std::string built = "plain loop";
#endif
  EXPECT_EQ(block_sum_text(), chosen + " (this build has: " + built + ")");
  EXPECT_STREQ(block_sum_chosen().label, chosen.c_str());
  EXPECT_EQ(block_sum_labels(), built);
}

}  // namespace
