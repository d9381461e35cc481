# The smpi preset's tree: pibench-mpi and the simulated-ranks probe built by
# smpicxx, and their tests under smpirun. Without SimGrid, configuring says
# so, and the one test fails saying why, since a run that tests nothing must
# not pass.
enable_testing()
find_package(Python3 COMPONENTS Interpreter)
set(smpi_missing)
if(NOT PIBENCH_SMPICXX OR NOT PIBENCH_SMPIRUN OR NOT CMAKE_CXX_COMPILER STREQUAL PIBENCH_SMPICXX)
  list(APPEND smpi_missing "SimGrid's smpicxx and smpirun (Debian's libsimgrid-dev)")
endif()
if(NOT Python3_Interpreter_FOUND)
  list(APPEND smpi_missing "Python 3 (Debian's python3)")
endif()
# GoogleTest's sources, built here by smpicxx as the cross builds build them:
# the sum's own tests run under smpirun.
set(PIBENCH_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${PIBENCH_GTEST_SOURCE_DIR}/CMakeLists.txt)
  list(APPEND smpi_missing "GoogleTest's sources (Debian's googletest)")
endif()
if(smpi_missing)
  list(JOIN smpi_missing " and " missing_text)
  message(STATUS "pibench-mpi under SMPI: not built: it needs ${missing_text}")
  add_test(NAME smpi_not_built
           COMMAND ${CMAKE_COMMAND} "-DMESSAGE=pibench-mpi under SMPI was not built: it needs ${missing_text}; install it and configure again (cmake --preset smpi --fresh)"
                   -P ${CMAKE_SOURCE_DIR}/tests/not_built.cmake)
  return()
endif()

execute_process(COMMAND ${PIBENCH_SMPICXX} --version OUTPUT_VARIABLE simgrid_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
message(STATUS "pibench-mpi under SMPI: built with ${simgrid_version}, launched by "
               "${PIBENCH_SMPIRUN}")
add_library(pibench_mpi STATIC src/mpi_sum.cpp src/mpi_place.cpp src/mpi_exit.cpp)
target_compile_definitions(pibench_mpi PUBLIC PIBENCH_SMPI)
target_link_libraries(pibench_mpi PUBLIC pibench_core PRIVATE pibench_warnings)
add_executable(pibench-mpi src/mpi_main.cpp)
target_link_libraries(pibench-mpi PRIVATE pibench_mpi pibench_warnings)
# The combine and the placement gather timed apart, for the simulated-ranks
# sweep (bench/smpi_sweep.py); the release build has it too.
add_executable(mpi_probe bench/mpi_probe.cpp)
target_link_libraries(mpi_probe PRIVATE pibench_mpi pibench_warnings)

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${PIBENCH_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
add_executable(mpi_sum_test tests/mpi_sum_test.cpp tests/mpi_place_test.cpp)
target_link_libraries(mpi_sum_test PRIVATE pibench_mpi pibench_warnings gtest)

# Every run under smpirun, on clusters that bench/smpi_platform.py writes.
add_test(NAME smpi COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/smpi_test.py)
set_tests_properties(
  smpi PROPERTIES TIMEOUT 600
                  ENVIRONMENT
                  "PIBENCH_MPI=$<TARGET_FILE:pibench-mpi>;MPI_SUM_TEST=$<TARGET_FILE:mpi_sum_test>;MPI_PROBE=$<TARGET_FILE:mpi_probe>;SMPIRUN=${PIBENCH_SMPIRUN}")
