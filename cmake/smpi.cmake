# SimGrid's SMPI (the smpi preset): pibench-mpi built by smpicxx, to run under
# smpirun on a simulated platform. Where smpicxx is missing the host's
# compiler stays, and configuring says what it leaves out.
find_program(PIBENCH_SMPICXX smpicxx)
find_program(PIBENCH_SMPIRUN smpirun)
if(PIBENCH_SMPICXX AND PIBENCH_SMPIRUN)
  set(CMAKE_CXX_COMPILER ${PIBENCH_SMPICXX})
endif()
