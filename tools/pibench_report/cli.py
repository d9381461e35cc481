"""The command line: which sweep, over what, and where its results go."""

import argparse
import os
import shlex
import sys
from pathlib import Path

from . import gbench
from .context import (context, environment, load_average, load_averages, processor_count,
                      processor_model, processor_times, program_version, shown_path, shown_word,
                      steal_share)
from .fits import fit_rows
from .outputs import (COLUMNS, LAYOUT_COLUMNS, RANK_COLUMNS, WEAK_COLUMNS, WEAK_RANK_COLUMNS,
                      make_folder, print_fit, print_layout_table, print_rank_table,
                      print_thread_table, print_warnings, writable, write_csv, write_json)
from .plots import plot, plot_layouts
from .runs import (LARGEST_MPI_STEPS, LARGEST_STEPS, ReportError, TooShort, exit_race_warning,
                   finish, launch_command, load_warning, mpi_run, plan, say, start,
                   too_short_error)
from .sweeps import (PIN_ENVIRONMENT, default_counts, layouts_of, measure_layouts, measure_ranks,
                     measure_threads, thread_runs, trust_warnings)

PACKAGE = Path(__file__).resolve().parent
LAYOUT_LAUNCHER = "mpirun -n {ranks} --map-by slot:pe={threads} --bind-to core"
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


def main(argv=None, pair=None):
    """The sweep of argv. With pair (compare --run's), the first call only
    measures, recording the load and steal time in pair["readings"]; each later
    call reads them back, its runs replayed, and writes one side's result."""
    words = sys.argv[1:] if argv is None else argv
    if words[:1] == ["compare"]:
        from . import compare
        return compare.main(words[1:])
    if words[:1] == ["history"]:
        from . import history
        return history.main(words[1:])
    parser = argparse.ArgumentParser(
        prog="scaling-report",
        description="Sweep pibench over thread counts, pibench-mpi over rank counts, or "
                    "pibench-mpi over the ranks x threads layouts of a host. "
                    "'scaling-report compare BASE.json NEW.json' compares two results; "
                    "'scaling-report history add|list|show|check' keeps results and checks a new "
                    "one against them.")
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
    parser.add_argument("--repeat", type=positive, default=5,
                        help="timed runs per count, after one warm-up (default: 5)")
    parser.add_argument("--out", type=Path, default=Path("."),
                        help="folder for scaling.csv, scaling.json, scaling.gbench.json (Google "
                             "Benchmark's JSON) and scaling.png, or with --layouts layouts.csv, "
                             "layouts.json, layouts.gbench.json and layouts.png (default: .)")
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
    args = parser.parse_args(argv)

    mpi = args.ranks is not None or args.layouts is not None
    if args.ranks is not None and args.layouts is not None:
        parser.error("--ranks and --layouts are two different sweeps: give one")
    if args.ranks is not None and args.threads is not None and len(args.threads) != 1:
        parser.error("with --ranks, --threads takes one count")
    if args.layouts is not None and args.threads is not None:
        parser.error("with --layouts, the layouts give the threads")
    if args.fixed_teams and mpi:
        parser.error("--fixed-teams is for the thread sweep: --ranks and --layouts run fixed "
                     "teams unless --dynamic")
    if args.dynamic and not mpi:
        parser.error("--dynamic is for --ranks and --layouts: the thread sweep runs pibench, "
                     "which keeps dynamic adjustment on (--fixed-teams turns it off)")
    if args.weak and args.layouts is not None:
        parser.error("--weak is for the thread sweep and --ranks: the layouts all share one "
                     "count of processors")
    if args.ranks is not None:
        counts = sorted(set([1] + args.ranks))  # the speedups are over one rank
    elif args.layouts is None:
        counts = sorted(set([1] + (args.threads or default_counts())))
    # Whatever runs a weak row's steps: pibench's 32-bit count unless the teams
    # are pibench-mpi's; each capacity process runs --steps, within pibench's.
    row_cap = (LARGEST_MPI_STEPS if args.ranks is not None or args.fixed_teams
               else LARGEST_STEPS)
    if args.steps is None:
        args.steps = LARGEST_STEPS
        if args.weak:
            args.steps = min(LARGEST_STEPS, row_cap // counts[-1])
    if args.weak and args.steps * counts[-1] > row_cap:
        unit = "ranks" if args.ranks is not None else "threads"
        program = "pibench-mpi" if row_cap == LARGEST_MPI_STEPS else "pibench"
        text = (f"--weak: the largest row, {counts[-1]} {unit}, would run {counts[-1]} x "
                f"{args.steps} = {args.steps * counts[-1]} steps, and {program} takes at most "
                f"{row_cap}: --steps {row_cap // counts[-1]} is the most that fits")
        if program == "pibench":
            text += (", or --fixed-teams runs the teams as pibench-mpi, one rank, whose step "
                     "counts are 64-bit")
        parser.error(text)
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
    programs = {}
    for name in ("pibench", "pibench-mpi"):
        attribute = name.replace("-", "_")
        path = getattr(args, attribute)
        if path is None:
            path = str(default_program(name))
        setattr(args, attribute, path)
        programs[name] = {"run": path, "shown": shown_path(path)}

    # What the tool sets in the runs' environment, over the caller's.
    added = {}
    if args.pin and not mpi:
        added.update(PIN_ENVIRONMENT)
    fixed = args.fixed_teams or (mpi and not args.dynamic)
    if fixed:
        added["OMP_DYNAMIC"] = "false"
    if mpi and across_hosts(args.launcher):
        keepalive = {k: v for k, v in KEEPALIVE.items() if k not in os.environ}
        added.update(keepalive)
        if keepalive:
            say("across hosts: Open MPI's keepalive set (" +
                ", ".join(f"{k}={v}" for k, v in keepalive.items()) +
                "), so a lost host ends the run")
        recorded = {k: os.environ.get(k, v) for k, v in KEEPALIVE.items()}
    else:
        recorded = {}
    env = dict(os.environ, **added)
    # pibench-mpi writes a line per rank on stderr: each rank's team. Given as
    # --pibench too, where counting its threads would count MPI's own as well.
    if (mpi or args.fixed_teams
            or program_version(args.pibench, "pibench-mpi")["version"] is not None):
        env["PIBENCH_MPI_RANK_LINES"] = "1"

    sweep = "layouts" if args.layouts is not None else "ranks" if mpi else "threads"
    ran = "pibench-mpi" if mpi or args.fixed_teams else "pibench"
    # The tool by its name alone where its path would be one of this machine's.
    tool = shown_path(sys.argv[0])
    command = shlex.join([tool if not os.path.isabs(tool) else os.path.basename(tool),
                          *[shown_word(w) for w in words]])
    about = context(programs[ran], ran, args.pibench_mpi if ran == "pibench-mpi" else None,
                    " ".join(shown_word(w) for w in shlex.split(args.launcher)) if mpi else None,
                    not fixed, {**added, **recorded}, None, command)
    if sweep == "threads":
        about["fixed_teams"] = args.fixed_teams
    unit = "ranks" if sweep == "ranks" else "threads"
    readings = pair.get("readings") if pair is not None else None
    if readings is None:
        loads_before = load_averages()
        times_before = processor_times()
        load_before = load_average()
    else:
        loads_before, load_before = readings["loads_before"], readings["load_before"]
    warning = None if fixed or readings is not None else load_warning(load_before)
    if warning:
        say(f"warning: {warning}")

    try:
        try:
            if args.layouts is not None:
                plan((len(layouts_of(args.layouts)) + 1) * (1 + args.repeat))
                rows = measure_layouts(args, args.layouts, env)
                columns = LAYOUT_COLUMNS
            elif args.ranks is not None:
                threads = args.threads[0] if args.threads else 1
                plan(len(counts) * (1 + args.repeat))
                rows = measure_ranks(args, counts, threads, env)
                columns = WEAK_RANK_COLUMNS if args.weak else RANK_COLUMNS
            else:
                plan(thread_runs(args, counts))
                rows = measure_threads(args, counts, env)
                columns = WEAK_COLUMNS if args.weak else COLUMNS
        except TooShort as error:
            if args.ranks is not None or args.layouts is not None:
                largest = args.layouts or max(args.ranks) * (args.threads or [1])[0]

                def one_run(n):
                    cmd = launch_command(args.launcher, 1, 1, args.pibench_mpi, n)
                    return mpi_run(cmd, "calibration", env)[0]
            else:
                largest = max(counts)

                def one_run(n):
                    cmd = [str(args.pibench), str(n), "1"]
                    return finish(cmd, start(cmd))
            # Only --ranks takes pibench-mpi's 64-bit counts: the layouts' "no MPI"
            # row is pibench's.
            cap, program = ((LARGEST_MPI_STEPS, "pibench-mpi") if args.ranks is not None
                            else (LARGEST_STEPS, "pibench"))
            per = None
            if args.weak:
                per, largest = unit[:-1], counts[-1]
                # The thread sweep's --steps is also each capacity process's, pibench's.
                cap = row_cap // largest
                if args.ranks is None:
                    cap = min(LARGEST_STEPS, cap)
                program = "pibench-mpi" if row_cap == LARGEST_MPI_STEPS else "pibench"
            raise too_short_error(error, one_run, args.steps, largest,
                                  not mpi and args.capacity, cap, program, per,
                                  (args.threads or [1])[0] if args.ranks is not None else 1)
    except ReportError as error:
        say(str(error))
        return 1

    if readings is None:
        loads_after = load_averages()
        steal = steal_share(times_before, processor_times())
    else:
        loads_after, steal = readings["loads_after"], readings["steal"]
    if pair is not None and readings is None:
        pair["readings"] = {"loads_before": loads_before, "load_before": load_before,
                            "loads_after": loads_after, "steal": steal}
        return 0
    about["load_average"] = {"before": loads_before, "after": loads_after}
    about["steal"] = steal
    load_after = loads_after[2] if loads_after else None
    warnings = trust_warnings(rows, sweep, (load_before, load_after), args.fixed_teams,
                              not fixed, about["steal"])
    raced = exit_race_warning()
    if raced:
        warnings.append(raced)
    model, procs = processor_model(), processor_count()
    omp = {k: v for k, v in environment(added).items() if k.startswith("OMP_")}
    run = {
        "command": command,
        "program": programs[ran]["shown"],
        "steps": args.steps,
        "repeat": args.repeat,
        "processor": {"model": model, "count": procs},
        "load_15min": {"before": load_before, "after": load_after},
        "omp_environment": omp,
        "sweep": sweep,
    }
    if sweep != "layouts":
        # The steps above are each thread's (rank's) in a weak sweep; each row has its own.
        run["mode"] = "weak" if args.weak else "strong"
        fit, why = fit_rows(rows, unit, args.weak, unit)
        run["fit"] = fit
    machine = f"{model}, {procs} processors"
    make_folder(args.out)
    if args.layouts is not None:
        run["launcher"] = about["launcher"]
        run["processors_per_host"] = args.layouts
        run.update(context=about, warnings=warnings)
        print_layout_table(rows, sys.stdout)
        print_warnings(rows, warnings, sys.stdout)
        write_csv(rows, columns, args.out / "layouts.csv")
        write_json(args.out / "layouts.json", run, rows, columns)
        gbench.write_beside(args.out / "layouts.json", sweep)
        complaint = plot_layouts(args.out / "layouts.csv", args.out / "layouts.png",
                                 f"pibench-mpi {args.steps} steps: ranks x threads on "
                                 f"{args.layouts} processors\n{machine}", len(rows))
    else:
        if args.ranks is not None:
            run["launcher"] = about["launcher"]
            run.update(context=about, warnings=warnings)
            print_rank_table(rows, sys.stdout, args.weak)
            if args.weak:
                title = (f"pibench-mpi {args.steps} steps a rank (weak scaling), "
                         f"{rows[0]['threads']} thread(s) per rank\n{machine}")
            else:
                title = (f"pibench-mpi {args.steps} steps, {rows[0]['threads']} thread(s) per "
                         f"rank: speedup over 1 rank\n{machine}")
            x_label, x_max = "ranks", rows[-1]["ranks"]
        else:
            run["capacity"] = args.capacity
            run["pin"] = args.pin
            run.update(context=about, warnings=warnings)
            print_thread_table(rows, sys.stdout, args.weak)
            fixed_text = ", fixed teams (pibench-mpi, one rank)" if args.fixed_teams else ""
            if args.weak:
                title = (f"pibench {args.steps} steps a thread (weak scaling){fixed_text}\n"
                         f"{machine}")
            else:
                title = (f"pibench {args.steps} steps{fixed_text}: speedup over 1 thread\n"
                         f"{machine}")
            x_label, x_max = "threads asked", rows[-1]["threads"]
        # The CSV's columns the plot draws, counted from 1.
        plotted = {"asked": "threads", "team": "team", "min": "min_s", "max": "max_s",
                   "measured": "weak_efficiency" if args.weak else "speedup",
                   "capacity": "capacity_efficiency" if args.weak else "capacity_speedup"}
        plotted = {k: columns.index(v) + 1 for k, v in plotted.items() if v in columns}
        print_warnings(rows, warnings, sys.stdout)
        print_fit(fit, why, unit, sys.stdout)
        csv_path = args.out / "scaling.csv"
        write_csv(rows, columns, csv_path)
        write_json(args.out / "scaling.json", run, rows, columns)
        gbench.write_beside(args.out / "scaling.json", sweep)
        complaint = plot(csv_path, args.out / "scaling.png", title, x_label, x_max,
                         rows[0]["median_s"], not mpi and args.capacity, plotted, args.weak, fit)
    if complaint:
        say(complaint)
    return 0
