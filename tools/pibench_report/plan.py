"""A sweep's plan, from its options: which sweep, over what counts, how many
steps, which programs, through which launcher, and the environment its
runs get. Checked here, before the first run."""

import os
import shlex
import sys
from pathlib import Path
from types import SimpleNamespace

from .context import context, environment as seen_environment, processor_count, \
    program_version, shown_path, shown_word
from . import bound
from .runner import LARGEST_MPI_STEPS, LARGEST_STEPS, say

PACKAGE = Path(__file__).resolve().parent
LAYOUT_LAUNCHER = "mpirun -n {ranks} --map-by slot:pe={threads} --bind-to core"
PIN_ENVIRONMENT = {"OMP_PROC_BIND": "close", "OMP_PLACES": "cores"}
# Open MPI notices a lost host only when TCP says so, which by default takes
# hours: its out-of-band keepalive, probing after 5 s idle every 2 s, three
# times, ends the job within seconds instead.
KEEPALIVE = {"OMPI_MCA_oob_tcp_keepalive_time": "5", "OMPI_MCA_oob_tcp_keepalive_intvl": "2",
             "OMPI_MCA_oob_tcp_keepalive_probes": "3"}
HOST_OPTIONS = ("--hostfile", "-hostfile", "--machinefile", "-machinefile", "--host", "-host",
                "-H")


def default_program(name):
    """The program beside an installed copy (PREFIX/share/pibench/pibench_report
    and PREFIX/bin), or else the checkout's release build."""
    share = PACKAGE.parent
    if share.name == "pibench" and share.parent.name == "share":
        return share.parent.parent / "bin" / name
    return PACKAGE.parent.parent / "build" / "release" / name


def across_hosts(template):
    """True when the launcher names hosts for the ranks."""
    return any(word == option or word.startswith(option + "=")
               for word in shlex.split(template) for option in HOST_OPTIONS)


def default_counts():
    procs = processor_count()
    counts = []
    p = 1
    while p < procs:
        counts.append(p)
        p *= 2
    counts.append(procs)
    return counts


def layouts_of(processors):
    """Every R x T with R * T = processors, fewest ranks first."""
    return [(r, processors // r) for r in range(1, processors + 1) if processors % r == 0]


def make(args, error):
    """The plan of parsed options; error(text) refuses them, as argparse's
    parser.error does."""
    plan = SimpleNamespace(**vars(args))
    plan.mpi = args.ranks is not None or args.layouts is not None
    check_combinations(args, error)
    plan.sweep = "layouts" if args.layouts is not None else "ranks" if plan.mpi else "threads"
    plan.unit = "ranks" if plan.sweep == "ranks" else "threads"
    if args.ranks is not None:
        plan.counts = sorted(set([1] + args.ranks))  # the speedups are over one rank
    elif args.layouts is None:
        plan.counts = sorted(set([1] + (args.threads or default_counts())))
    else:
        plan.counts = None
    # Whatever runs a weak row's steps: pibench's 32-bit count unless the teams
    # are pibench-mpi's; each capacity process runs --steps, within pibench's.
    plan.row_cap = (LARGEST_MPI_STEPS if args.ranks is not None or args.fixed_teams
                    else LARGEST_STEPS)
    choose_steps(plan, error)
    if plan.launcher is None:
        plan.launcher = LAYOUT_LAUNCHER if args.layouts is not None else "mpirun -n {ranks}"
    if plan.mpi and "{ranks}" not in plan.launcher:
        error("--launcher must contain {ranks}")
    if args.ranks is None and plan.steps > LARGEST_STEPS:
        # The layouts' "no MPI" row is pibench's, over the same steps.
        error(f"--steps: pibench takes at most {LARGEST_STEPS}")
    if args.pin and not hasattr(os, "sched_setaffinity"):
        error("--pin needs processor affinity, which this system does not offer")
    plan.fixed = args.fixed_teams or (plan.mpi and not args.dynamic)
    plan.ran = "pibench-mpi" if plan.mpi or args.fixed_teams else "pibench"
    for name in ("pibench", "pibench-mpi"):
        attribute = name.replace("-", "_")
        if getattr(plan, attribute) is None:
            setattr(plan, attribute, str(default_program(name)))
    return plan


def check_combinations(args, error):
    mpi = args.ranks is not None or args.layouts is not None
    if args.ranks is not None and args.layouts is not None:
        error("--ranks and --layouts are two different sweeps: give one")
    if args.ranks is not None and args.threads is not None and len(args.threads) != 1:
        error("with --ranks, --threads takes one count")
    if args.layouts is not None and args.threads is not None:
        error("with --layouts, the layouts give the threads")
    if args.fixed_teams and mpi:
        error("--fixed-teams is for the thread sweep: --ranks and --layouts run fixed "
              "teams unless --dynamic")
    if args.dynamic and not mpi:
        error("--dynamic is for --ranks and --layouts: the thread sweep runs pibench, "
              "which keeps dynamic adjustment on (--fixed-teams turns it off)")
    if args.weak and args.layouts is not None:
        error("--weak is for the thread sweep and --ranks: the layouts all share one "
              "count of processors")


def choose_steps(plan, error):
    """--steps as given or by default, and whether a weak sweep's largest row fits."""
    counts, row_cap = plan.counts, plan.row_cap
    # A weak sweep's default is checked against a measured run before the sweep.
    plan.steps_by_default = plan.steps is None
    if plan.steps is None:
        plan.steps = LARGEST_STEPS
        if plan.weak:
            plan.steps = min(LARGEST_STEPS, row_cap // counts[-1])
    if plan.weak and plan.steps * counts[-1] > row_cap:
        unit = "ranks" if plan.ranks is not None else "threads"
        program = "pibench-mpi" if row_cap == LARGEST_MPI_STEPS else "pibench"
        text = (f"--weak: the largest row, {counts[-1]} {unit}, would run {counts[-1]} x "
                f"{plan.steps} = {plan.steps * counts[-1]} steps, and {program} takes at most "
                f"{row_cap}: --steps {row_cap // counts[-1]} is the most that fits")
        if program == "pibench":
            text += (", or --fixed-teams runs the teams as pibench-mpi, one rank, whose step "
                     "counts are 64-bit")
        error(text)


def swept(plan):
    """The program whose runs the rows time: compare --run's BASE and NEW
    take its place."""
    return plan.pibench_mpi if plan.ran == "pibench-mpi" else plan.pibench


def run_count(plan):
    """How many runs the sweep makes, for its progress; 0 where its rows run
    until decided, which no count says beforehand."""
    if plan.repeat is None:
        return 0
    if plan.sweep == "layouts":
        return (len(layouts_of(plan.layouts)) + 1) * (1 + plan.repeat)
    if plan.sweep == "ranks":
        return len(plan.counts) * (1 + plan.repeat)
    return len(plan.counts) * (1 + plan.repeat) * (2 if plan.capacity else 1)


def environment(plan, ask, tell=say):
    """The runs' environment: the caller's, with what the tool sets over it,
    which the plan keeps (added), with what it records beside (recorded);
    tell says what it set, where it says so."""
    added = {}
    if plan.pin and not plan.mpi:
        added.update(PIN_ENVIRONMENT)
    if plan.fixed:
        added["OMP_DYNAMIC"] = "false"
    if plan.mpi and across_hosts(plan.launcher):
        keepalive = {k: v for k, v in KEEPALIVE.items() if k not in os.environ}
        added.update(keepalive)
        if keepalive:
            tell("across hosts: Open MPI's keepalive set (" +
                ", ".join(f"{k}={v}" for k, v in keepalive.items()) +
                "), so a lost host ends the run")
        recorded = {k: os.environ.get(k, v) for k, v in KEEPALIVE.items()}
    else:
        recorded = {}
    env = dict(os.environ, **added)
    # pibench-mpi writes a line per rank on stderr: each rank's team. Given as
    # --pibench too, where counting its threads would count MPI's own as well.
    if (plan.mpi or plan.fixed_teams
            or program_version(plan.pibench, "pibench-mpi", ask=ask)["version"] is not None):
        env["PIBENCH_MPI_RANK_LINES"] = "1"
    plan.added, plan.recorded = added, recorded
    return env


def command_text(words):
    """The command as a result records it: the tool by its name alone where
    its path would be one of this machine's."""
    tool = shown_path(sys.argv[0])
    return shlex.join([tool if not os.path.isabs(tool) else os.path.basename(tool),
                       *[shown_word(w) for w in words]])


def sweep_context(plan, program, command, ask):
    """The context of the sweep's result, program being the one that ran."""
    shown = {"run": program, "shown": shown_path(program)}
    launcher = (" ".join(shown_word(w) for w in shlex.split(plan.launcher))
                if plan.mpi else None)
    about = context(shown, plan.ran, program if plan.ran == "pibench-mpi" else None,
                    launcher, not plan.fixed, {**plan.added, **plan.recorded}, None, command, ask)
    if plan.sweep == "threads":
        about["fixed_teams"] = plan.fixed_teams
    # The machine's bound, by the probe built with the program.
    processors = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
    about["divider"] = bound.measure(program, ask, processors)
    return about


def omp_environment(added):
    return {k: v for k, v in seen_environment(added).items() if k.startswith("OMP_")}
