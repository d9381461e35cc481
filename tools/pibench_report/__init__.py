"""The scaling report: sweeps of pibench and pibench-mpi, their tables, data,
plots and context, and the comparison of two results."""
