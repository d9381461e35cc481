// What pibench-mpi does at its end so that a run that finished also ends
// cleanly under a busy machine.
#pragma once

// Keeps the MPI library's plug-ins loaded until the process exits. Open MPI
// 4.1 unloads its components (mca_*.so) inside MPI_Finalize while its
// progress thread may still run an event one of them registered: on a busy
// host that jump lands in unmapped memory and the rank dies of a
// segmentation fault after the report. The process is about to exit, so
// holding them costs nothing. Does nothing where no such plug-in is loaded.
void keep_mpi_components_loaded();
