"""The three sweeps: threads, ranks and layouts, and the figures derived
from their runs."""

import math
import os
import statistics

from .context import processor_count
from .runs import (capacity_run, checked, checked_team_run, launch_command, mpi_run, repeated,
                   timings)

PIN_ENVIRONMENT = {"OMP_PROC_BIND": "close", "OMP_PLACES": "cores"}


def default_counts():
    procs = processor_count()
    counts = []
    p = 1
    while p < procs:
        counts.append(p)
        p *= 2
    counts.append(procs)
    return counts


def measure_threads(args, counts):
    env = dict(os.environ)
    cpus = None
    if args.pin:
        env.update(PIN_ENVIRONMENT)
        cpus = sorted(os.sched_getaffinity(0))
    rows = []
    for threads in counts:
        cmd = [str(args.pibench), str(args.steps), str(threads)]
        label = f"{threads} thread(s)"
        runs = repeated(label, args.repeat, lambda: checked_team_run(cmd, env, label))
        teams = [team for _, team in runs if team is not None]
        row = {"threads": threads, "team": max(teams) if teams else None,
               **timings([t for t, _ in runs]), "capacity_times": None}
        if args.capacity:
            each = math.ceil(args.steps / threads)
            label = f"{threads} process(es) of {each} steps"
            row["capacity_times"] = repeated(
                label, args.repeat,
                lambda: checked(label, capacity_run(args.pibench, each, threads, cpus)))
        rows.append(row)
    base = rows[0]
    for row in rows:
        row["speedup"] = base["median_s"] / row["median_s"]
        row["efficiency"] = row["speedup"] / row["threads"]
        row["capacity_s"] = row["capacity_speedup"] = row["runtime_overhead"] = None
        if row["capacity_times"] is not None:
            capacity = statistics.median(row["capacity_times"])
            row["capacity_s"] = capacity
            row["capacity_speedup"] = base["median_s"] / capacity
            row["runtime_overhead"] = row["median_s"] / capacity - 1.0
    return rows


def measure_ranks(args, counts, threads):
    rows = []
    for ranks in counts:
        cmd = launch_command(args.launcher, ranks, threads, args.pibench_mpi, args.steps)
        label = f"{ranks} rank(s)"
        runs = repeated(label, args.repeat, lambda: mpi_run(cmd, label))
        teams = [min(ts) for _, ts, _ in runs if ts]
        rows.append({"ranks": ranks, "threads": threads, "team": min(teams) if teams else None,
                     **timings([t for t, _, _ in runs])})
    base = rows[0]
    for row in rows:
        row["speedup"] = base["median_s"] / row["median_s"]
        row["efficiency"] = row["speedup"] / row["ranks"]
    return rows


def layouts_of(processors):
    """Every R x T with R * T = processors, fewest ranks first."""
    return [(r, processors // r) for r in range(1, processors + 1) if processors % r == 0]


def measure_layouts(args, processors):
    rows = []
    for ranks, threads in layouts_of(processors):
        cmd = launch_command(args.launcher, ranks, threads, args.pibench_mpi, args.steps)
        label = f"{ranks} x {threads}"
        runs = repeated(label, args.repeat, lambda: mpi_run(cmd, label))
        # The smallest team each rank ran over the runs.
        teams = [min(col) for col in zip(*[ts for _, ts, _ in runs if ts])]
        # The first timed run's: the load in them differs from run to run.
        warnings = runs[0][2]
        rows.append({"layout": label, "ranks": ranks, "threads": threads, "teams": teams,
                     **timings([t for t, _, _ in runs]), "warnings": warnings})
    # pibench alone at P threads: what MPI costs or gains.
    cmd = [str(args.pibench), str(args.steps), str(processors)]
    runs = repeated("no MPI", args.repeat, lambda: checked_team_run(cmd, None, "no MPI"))
    seen = [team for _, team in runs if team is not None]
    rows.append({"layout": "no MPI", "ranks": None, "threads": processors,
                 "teams": [max(seen)] if seen else [], **timings([t for t, _ in runs]),
                 "warnings": []})
    best = min(r["median_s"] for r in rows)
    for row in rows:
        row["relative_speed"] = best / row["median_s"]
        row["best"] = row["median_s"] == best
    return rows


