"""The command line's options, each declared once: their types (a count, a
list of counts, a fraction, a percent, a date), the sweep's options, which
compare --run takes too, and the verdict's options, which compare and the
history's check share."""

import argparse
import os
import re
import sys
from pathlib import Path

from .context import processor_count
from .plan import LAYOUT_LAUNCHER, PIN_ENVIRONMENT, default_program
from .runner import LARGEST_MPI_STEPS, LARGEST_STEPS
from .verdict import MIN_CHANGE

DATE = re.compile(r"\d{4}-\d\d-\d\d(T\d\d(:\d\d(:\d\d)?)?Z?)?")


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


def repeat_count(text):
    """A count of runs, or auto, which only compare --run takes."""
    return text if text == "auto" else positive(text)


def steps_argument(text):
    value = positive(text)
    if value > LARGEST_MPI_STEPS:
        raise argparse.ArgumentTypeError(f"at most {LARGEST_MPI_STEPS}: {text!r}")
    return value


def fraction(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"must lie between 0 and 1: {text!r}")
    return value


def percent(text):
    """A percent as given; the commands take it as a fraction where they judge."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return value


def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be more than 0 seconds: {text!r}")
    return value


def date_argument(text):
    if not DATE.fullmatch(text):
        raise argparse.ArgumentTypeError(f"not a date (2026-12-19, 2026-12-19T08:04:19Z): "
                                         f"{text!r}")
    return text


def verdict_options(parser):
    """The verdict's rules: its significance level, the least change it
    names, and the slowdown that fails the command."""
    parser.add_argument("--alpha", type=fraction, default=0.05,
                        help="the significance level of the test (default: 0.05)")
    parser.add_argument("--fail-above", type=percent, default=None, metavar="PCT",
                        help="exit with status 1, naming each such row, when a row is "
                             "slower by more than PCT percent")
    parser.add_argument("--min-change", type=percent, default=MIN_CHANGE * 100, metavar="PCT",
                        help="the least change, in percent, that is called slower or faster "
                             f"(default: {MIN_CHANGE * 100:g})")


def sweep_options(parser, out=True):
    """The options that say what a sweep runs; without out, leaving --out
    to the caller (compare --run's folder holds more than the sweep's)."""
    # As given: a Path would turn ./pibench into pibench, to be looked up on PATH.
    parser.add_argument("--pibench", default=None,
                        help=f"the pibench binary (default: {default_program('pibench')})")
    parser.add_argument("--steps", type=steps_argument, default=None,
                        help=f"integration steps per run, or with --weak per thread (per rank "
                             f"with --ranks) (default: {LARGEST_STEPS}, with --weak the most "
                             f"the largest row fits; pibench-mpi takes up to "
                             f"{LARGEST_MPI_STEPS})")
    parser.add_argument("--threads", type=count_list, default=None,
                        help="comma-separated thread counts (default: 1, 2, 4, ... and the "
                             "number of processors; with --ranks one count, default 1)")
    parser.add_argument("--repeat", type=repeat_count, default=5,
                        help="timed runs per count, after one warm-up (default: 5)")
    if out:
        parser.add_argument("--out", type=Path, default=Path("."),
                            help="folder for scaling.csv, scaling.json, scaling.gbench.json "
                                 "(Google Benchmark's JSON) and scaling.png, or with --layouts "
                                 "layouts.csv, layouts.json, layouts.gbench.json and layouts.png "
                                 "(default: .)")
    parser.add_argument("--no-capacity", dest="capacity", action="store_false",
                        help="skip the capacity runs")
    parser.add_argument("--pin", action="store_true",
                        help="pin each capacity process to a processor of its own, and run "
                             "the teams with " +
                             " ".join(f"{k}={v}" for k, v in PIN_ENVIRONMENT.items()))
    parser.add_argument("--fixed-teams", action="store_true",
                        help="run each team as pibench-mpi started directly as one rank, with "
                             "OMP_DYNAMIC=false, so that a busy machine still runs the teams "
                             "asked (the same block sum as pibench's)")
    parser.add_argument("--weak", action="store_true",
                        help="weak scaling: --steps is the count per thread (per rank with "
                             "--ranks), so that each row runs --steps x its threads (ranks); "
                             "without it, --steps is every row's total (strong scaling)")
    parser.add_argument("--ranks", type=count_list, default=None,
                        help="comma-separated rank counts: sweep pibench-mpi instead")
    parser.add_argument("--layouts", type=positive, nargs="?", const=processor_count(),
                        default=None, metavar="P",
                        help="run pibench-mpi in every layout of R ranks x T threads with "
                             "R x T = P (default P: this machine's processors), beside pibench "
                             "at P threads")
    parser.add_argument("--dynamic", action="store_true",
                        help="with --ranks or --layouts: leave the OpenMP runtime's dynamic "
                             "adjustment as the environment has it, so that a busy machine "
                             "may cut the teams (default: OMP_DYNAMIC=false, the teams asked)")
    parser.add_argument("--pibench-mpi", default=None,
                        help=f"the pibench-mpi binary (default: {default_program('pibench-mpi')})")
    parser.add_argument("--launcher", default=None,
                        help="the MPI launcher, {ranks} replaced by the rank count and "
                             "{threads} by the threads per rank (default: 'mpirun -n {ranks}'; "
                             f"with --layouts '{LAYOUT_LAUNCHER}'; or 'srun --mpi=pmix -n {{ranks}} "
                             "-c {threads}', or with '--hostfile FILE' for several hosts)")


def tool_name():
    """The name the tool was run as: scaling-report from a checkout,
    pibench-scaling-report installed."""
    return os.path.basename(sys.argv[0]) or "scaling-report"


def sweep_parser():
    parser = argparse.ArgumentParser(
        prog=tool_name(),
        description="Sweep pibench over thread counts, pibench-mpi over rank counts, or "
                    "pibench-mpi over the ranks x threads layouts of a host. "
                    "'scaling-report compare BASE.json NEW.json' compares two results; "
                    "'scaling-report history add|list|show|check' keeps results and checks a new "
                    "one against them.")
    sweep_options(parser)
    return parser
