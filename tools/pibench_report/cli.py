"""The command line: which sweep, over what, and where its results go."""

import argparse
import os
import shlex
import sys
from pathlib import Path

from .context import load_average, processor_count, processor_model
from .outputs import (COLUMNS, LAYOUT_COLUMNS, RANK_COLUMNS, print_layout_table,
                      print_rank_table, print_thread_table, writable, write_csv, write_json)
from .plots import plot, plot_layouts
from .runs import (LARGEST_MPI_STEPS, LARGEST_STEPS, ReportError, TooShort, finish,
                   launch_command, load_warning, mpi_run, progress, start, too_short_error)
from .sweeps import PIN_ENVIRONMENT, default_counts, measure_layouts, measure_ranks, measure_threads

BUILD = Path(__file__).resolve().parent.parent.parent / "build" / "release"
LAYOUT_LAUNCHER = "mpirun -n {ranks} --map-by slot:pe={threads} --bind-to core"


def count_list(text):
    try:
        counts = [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of counts: {text!r}")
    if not counts or any(c < 1 for c in counts):
        raise argparse.ArgumentTypeError(f"counts must be at least 1: {text!r}")
    return counts


def positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def steps_argument(text):
    value = positive(text)
    if value > LARGEST_MPI_STEPS:
        raise argparse.ArgumentTypeError(f"at most {LARGEST_MPI_STEPS}: {text!r}")
    return value


def main(argv=None):
    words = sys.argv[1:] if argv is None else argv
    if words[:1] == ["compare"]:
        from . import compare
        return compare.main(words[1:])
    parser = argparse.ArgumentParser(
        prog="scaling-report",
        description="Sweep pibench over thread counts, pibench-mpi over rank counts, or "
                    "pibench-mpi over the ranks x threads layouts of a host.")
    # As given: a Path would turn ./pibench into pibench, to be looked up on PATH.
    parser.add_argument("--pibench", default=str(BUILD / "pibench"),
                        help="the pibench binary (default: the release build's)")
    parser.add_argument("--steps", type=steps_argument, default=LARGEST_STEPS,
                        help=f"integration steps per run (default: {LARGEST_STEPS}; pibench-mpi "
                             f"takes up to {LARGEST_MPI_STEPS})")
    parser.add_argument("--threads", type=count_list, default=None,
                        help="comma-separated thread counts (default: 1, 2, 4, ... and the "
                             "number of processors; with --ranks one count, default 1)")
    parser.add_argument("--repeat", type=positive, default=5,
                        help="timed runs per count, after one warm-up (default: 5)")
    parser.add_argument("--out", type=Path, default=Path("."),
                        help="folder for scaling.csv, scaling.json and scaling.png, or with "
                             "--layouts layouts.csv, layouts.json and layouts.png (default: .)")
    parser.add_argument("--no-capacity", dest="capacity", action="store_false",
                        help="skip the capacity runs")
    parser.add_argument("--pin", action="store_true",
                        help="pin each capacity process to a processor of its own, and run "
                             "the teams with " +
                             " ".join(f"{k}={v}" for k, v in PIN_ENVIRONMENT.items()))
    parser.add_argument("--ranks", type=count_list, default=None,
                        help="comma-separated rank counts: sweep pibench-mpi instead")
    parser.add_argument("--layouts", type=positive, nargs="?", const=processor_count(),
                        default=None, metavar="P",
                        help="run pibench-mpi in every layout of R ranks x T threads with "
                             "R x T = P (default P: this machine's processors), beside pibench "
                             "at P threads")
    parser.add_argument("--pibench-mpi", default=str(BUILD / "pibench-mpi"),
                        help="the pibench-mpi binary (default: the release build's)")
    parser.add_argument("--launcher", default=None,
                        help="the MPI launcher, {ranks} replaced by the rank count and "
                             "{threads} by the threads per rank (default: 'mpirun -n {ranks}'; "
                             f"with --layouts '{LAYOUT_LAUNCHER}'; or 'srun -n {{ranks}} "
                             "-c {threads}', or with '--hostfile FILE' for several hosts)")
    args = parser.parse_args(argv)

    mpi = args.ranks is not None or args.layouts is not None
    if args.ranks is not None and args.layouts is not None:
        parser.error("--ranks and --layouts are two different sweeps: give one")
    if args.ranks is not None and args.threads is not None and len(args.threads) != 1:
        parser.error("with --ranks, --threads takes one count")
    if args.layouts is not None and args.threads is not None:
        parser.error("with --layouts, the layouts give the threads")
    if args.launcher is None:
        args.launcher = LAYOUT_LAUNCHER if args.layouts is not None else "mpirun -n {ranks}"
    if mpi and "{ranks}" not in args.launcher:
        parser.error("--launcher must contain {ranks}")
    if args.ranks is None and args.steps > LARGEST_STEPS:
        # The layouts' "no MPI" row is pibench's, over the same steps.
        parser.error(f"--steps: pibench takes at most {LARGEST_STEPS}")
    if args.pin and not hasattr(os, "sched_setaffinity"):
        parser.error("--pin needs processor affinity, which this system does not offer")
    # Before the first run, not after the whole sweep.
    complaint = writable(args.out)
    if complaint:
        parser.exit(2, f"scaling-report: {complaint}\n")

    load_before = load_average()
    warning = load_warning(load_before)
    if warning:
        progress(f"warning: {warning}")

    try:
        try:
            if args.layouts is not None:
                rows = measure_layouts(args, args.layouts)
                columns = LAYOUT_COLUMNS
            elif args.ranks is not None:
                threads = args.threads[0] if args.threads else 1
                counts = sorted(set([1] + args.ranks))  # the speedups are over one rank
                rows = measure_ranks(args, counts, threads)
                columns = RANK_COLUMNS
            else:
                counts = sorted(set([1] + (args.threads or default_counts())))
                rows = measure_threads(args, counts)
                columns = COLUMNS
        except TooShort as error:
            if mpi:
                largest = args.layouts or max(args.ranks) * (args.threads or [1])[0]

                def one_run(n):
                    cmd = launch_command(args.launcher, 1, 1, args.pibench_mpi, n)
                    return mpi_run(cmd, "calibration")[0]
            else:
                largest = max(counts)

                def one_run(n):
                    cmd = [str(args.pibench), str(n), "1"]
                    return finish(cmd, start(cmd))
            raise too_short_error(error, one_run, args.steps, largest,
                                  not mpi and args.capacity,
                                  LARGEST_MPI_STEPS if mpi else LARGEST_STEPS)
    except ReportError as error:
        progress(str(error))
        return 1

    model, procs = processor_model(), processor_count()
    omp = {k: v for k, v in os.environ.items() if k.startswith("OMP_")}
    if args.pin and not mpi:
        omp.update(PIN_ENVIRONMENT)
    run = {
        "command": shlex.join([sys.argv[0], *(argv if argv is not None else sys.argv[1:])]),
        "program": str(args.pibench_mpi if mpi else args.pibench),
        "steps": args.steps,
        "repeat": args.repeat,
        "processor": {"model": model, "count": procs},
        "load_15min": {"before": load_before, "after": load_average()},
        "omp_environment": omp,
    }
    machine = f"{model}, {procs} processors"
    if args.layouts is not None:
        run["launcher"] = args.launcher
        run["processors_per_host"] = args.layouts
        print_layout_table(rows, sys.stdout)
        write_csv(rows, columns, args.out / "layouts.csv")
        write_json(args.out / "layouts.json", run, rows, columns)
        complaint = plot_layouts(args.out / "layouts.csv", args.out / "layouts.png",
                                 f"pibench-mpi {args.steps} steps: ranks x threads on "
                                 f"{args.layouts} processors\n{machine}", len(rows))
    else:
        if args.ranks is not None:
            run["launcher"] = args.launcher
            print_rank_table(rows, sys.stdout)
            title = (f"pibench-mpi {args.steps} steps, {rows[0]['threads']} thread(s) per rank: "
                     f"speedup over 1 rank\n{machine}")
            x_label, x_max = "ranks", rows[-1]["ranks"]
            plotted = {"asked": 2, "team": 3, "min": 5, "max": 6, "speedup": 7}
        else:
            run["capacity"] = args.capacity
            run["pin"] = args.pin
            print_thread_table(rows, sys.stdout)
            title = f"pibench {args.steps} steps: speedup over 1 thread\n{machine}"
            x_label, x_max = "threads asked", rows[-1]["threads"]
            plotted = {"asked": 1, "team": 2, "min": 4, "max": 5, "speedup": 6, "capacity": 9}
        csv_path = args.out / "scaling.csv"
        write_csv(rows, columns, csv_path)
        write_json(args.out / "scaling.json", run, rows, columns)
        complaint = plot(csv_path, args.out / "scaling.png", title, x_label, x_max,
                         rows[0]["median_s"], not mpi and args.capacity, plotted)
    if complaint:
        progress(complaint)
    return 0
