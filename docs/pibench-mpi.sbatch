#!/bin/sh
# pibench-mpi as a Slurm batch job: one rank per task, each with a team of
# --cpus-per-task threads. Set the numbers below for your cluster, then
#   sbatch pibench-mpi.sbatch
# The report lands in pibench-mpi-JOBID.out. STEPS and PIBENCH_MPI, when
# set in the environment that submits the job, override the defaults below.
#SBATCH --job-name=pibench-mpi
# The node count: one node runs on any cluster. For N nodes, set N here or
# submit with sbatch --nodes=N; a count above the partition's nodes waits
# for ever (PartitionNodeLimit).
#SBATCH --nodes=1
# Ranks on each node, and processors (the team) of each rank: a node needs
# ntasks-per-node x cpus-per-task processors.
#SBATCH --ntasks-per-node=1
#SBATCH --cpus-per-task=4
#SBATCH --output=pibench-mpi-%j.out

# srun takes the processors per task from its own option, not from the
# job's: say it again, and ask for as many threads. --mpi=pmix starts Open
# MPI's ranks where the cluster's MpiDefault is none.
exec srun --mpi=pmix --cpus-per-task="$SLURM_CPUS_PER_TASK" \
  "${PIBENCH_MPI:-pibench-mpi}" "${STEPS:-10000000000}" "$SLURM_CPUS_PER_TASK"
