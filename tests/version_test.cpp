#include "version.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "block_sum.h"

namespace {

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
  ASSERT_EQ(lines.size(), 4U) << text;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(pibench \d+\.\d+\.\d+( \(git \S+\))?)")))
      << lines[0];
  EXPECT_EQ(lines[1], "compiler: " + compiler_text());
  EXPECT_EQ(lines[2], "OpenMP runtime: " + openmp_runtime_text());
  EXPECT_EQ(lines[3], "block sum: " + block_sum_text());
  EXPECT_TRUE(std::regex_match(compiler_text(), std::regex(R"((GCC|Clang) \d+\.\d+\.\d+)")))
      << compiler_text();
  EXPECT_TRUE(std::regex_match(openmp_runtime_text(),
                               std::regex(R"((libgomp|LLVM libomp) [\d.]+ \(OpenMP \d{6}\))")))
      << openmp_runtime_text();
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
  const std::string chosen = __builtin_cpu_supports("avx2") ? "AVX2 lanes" : "SSE2 lanes";
  const std::string built = "AVX2 lanes, SSE2 lanes, plain loop";
#else
  const std::string chosen = "plain loop";
  const std::string built = "plain loop";
#endif
  EXPECT_EQ(block_sum_text(), chosen + " (this build has: " + built + ")");
  EXPECT_STREQ(block_sum_chosen().label, chosen.c_str());
  EXPECT_EQ(block_sum_labels(), built);
}

}  // namespace
