// The build's facts for --version: what produced a result, so that two
// results can be compared.
#pragma once

#include <string>

// The compiler and its version, "GCC 12.2.0" or "Clang 14.0.6".
std::string compiler_text();

// The OpenMP runtime by name and version, with the OpenMP version its
// header declares: "libgomp 12.2.0 (OpenMP 201511)", libgomp's version being
// its compiler's; LLVM's libomp by the file this process loaded, "LLVM
// libomp /usr/lib/llvm-14/lib/libomp.so.5 (OpenMP 201811)".
std::string openmp_runtime_text();

// The block-sum variant this processor gets and those the build has:
// "AVX2 lanes (this build has: AVX-512 lanes, AVX2 lanes, SSE2 lanes, plain
// loop)".
std::string block_sum_text();

// "<program> <version>", with " (git <describe>)" where it was built from a
// git checkout, then one "key: value" line each for the compiler, the OpenMP
// runtime and the block sum, and "MPI library: ..." where mpi_library is
// given. Every line ends in a newline.
std::string version_text(const char* program, const char* mpi_library = nullptr);
