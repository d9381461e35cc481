"""The three sweeps: threads, ranks and layouts, and the figures derived
from their runs. A figure is derived only from rows whose teams were the
ones asked: a short team measures the runtime's cut, not the scaling."""

import math
import os
import statistics

from .context import processor_count
from .fits import gustafson_fraction, karp_flatt
from .runs import (capacity_run, checked, checked_team_run, launch_command, mpi_run,
                   pibench_team, repeated, timings)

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


def is_short(row):
    """True when the team, or any rank's team, was smaller than asked."""
    teams = row["teams"] if "teams" in row else [row["team"]]
    return any(t is not None and t < row["threads"] for t in teams)


def first_warnings(runs):
    """The warnings of the first timed run that had any, with their causes: the
    program's own word on why a team was cut. Its notes say other things."""
    said = ([line for line in run[2] if ": note: " not in line] for run in runs)
    return next((lines for lines in said if lines), [])


def thread_runs(args, counts):
    """How many runs the thread sweep makes, for its progress."""
    return len(counts) * (1 + args.repeat) * (2 if args.capacity else 1)


def row_steps(args, count):
    """A row's steps: --steps, or in a weak sweep --steps for each of its
    threads (ranks in a rank sweep)."""
    return args.steps * count if args.weak else args.steps


def derive(rows, count_key, weak):
    """Each row's figures over the first row's median: speedup, efficiency
    and the Karp-Flatt serial fraction, or in a weak sweep the weak
    efficiency T(1)/T(P) and Gustafson's serial fraction."""
    base = rows[0]
    for row in rows:
        row["short"] = is_short(row)
    for row in rows:
        count = row[count_key]
        fair = not row["short"] and not base["short"]
        ratio = base["median_s"] / row["median_s"] if fair else None
        if weak:
            row["weak_efficiency"] = ratio
            row["serial_fraction"] = gustafson_fraction(count, ratio)
        else:
            row["speedup"] = ratio
            row["efficiency"] = ratio / count if fair else None
            row["serial_fraction"] = karp_flatt(count, ratio)
    return base


def measure_threads(args, counts, env):
    """The thread sweep. With --fixed-teams each team is pibench-mpi started
    directly as one rank, whose team is the one asked when env says
    OMP_DYNAMIC=false: the same block sum as pibench's."""
    cpus = sorted(os.sched_getaffinity(0)) if args.pin else None
    rows = []
    for threads in counts:
        label = f"{threads} thread(s)"
        steps = row_steps(args, threads)
        if args.fixed_teams:
            cmd = [str(args.pibench_mpi), str(steps), str(threads)]
            runs = repeated(label, args.repeat, lambda: mpi_run(cmd, label, env))
            teams = [min(ts) for _, ts, _ in runs if ts]
            team = min(teams) if teams else None
        else:
            cmd = [str(args.pibench), str(steps), str(threads)]
            runs = repeated(label, args.repeat, lambda: checked_team_run(cmd, env, label))
            team = pibench_team(runs)
        row = {"threads": threads, "steps": steps, "team": team,
               **timings([t for t, _, _ in runs]), "capacity_times": None,
               "program_warnings": first_warnings(runs)}
        if args.capacity:
            each = math.ceil(steps / threads)
            label = f"{threads} process(es) of {each} steps"
            row["capacity_times"] = repeated(
                label, args.repeat,
                lambda: checked(label, capacity_run(args.pibench, each, threads, cpus)))
        rows.append(row)
    base = derive(rows, "threads", args.weak)
    # Over the one-thread median, as the team's figure: in a weak sweep an efficiency.
    over_base = "capacity_efficiency" if args.weak else "capacity_speedup"
    for row in rows:
        fair = not row["short"] and not base["short"]
        row["capacity_s"] = row[over_base] = row["runtime_overhead"] = None
        if row["capacity_times"] is not None:
            capacity = statistics.median(row["capacity_times"])
            row["capacity_s"] = capacity
            if fair:
                row[over_base] = base["median_s"] / capacity
                row["runtime_overhead"] = row["median_s"] / capacity - 1.0
    return rows


def measure_ranks(args, counts, threads, env):
    rows = []
    for ranks in counts:
        steps = row_steps(args, ranks)
        cmd = launch_command(args.launcher, ranks, threads, args.pibench_mpi, steps)
        label = f"{ranks} rank(s)"
        runs = repeated(label, args.repeat, lambda: mpi_run(cmd, label, env))
        teams = [min(ts) for _, ts, _ in runs if ts]
        rows.append({"ranks": ranks, "threads": threads, "steps": steps,
                     "team": min(teams) if teams else None, **timings([t for t, _, _ in runs]),
                     "program_warnings": first_warnings(runs)})
    derive(rows, "ranks", args.weak)
    return rows


def layouts_of(processors):
    """Every R x T with R * T = processors, fewest ranks first."""
    return [(r, processors // r) for r in range(1, processors + 1) if processors % r == 0]


def measure_layouts(args, processors, env):
    rows = []
    for ranks, threads in layouts_of(processors):
        cmd = launch_command(args.launcher, ranks, threads, args.pibench_mpi, args.steps)
        label = f"{ranks} x {threads}"
        runs = repeated(label, args.repeat, lambda: mpi_run(cmd, label, env))
        # The smallest team each rank ran over the runs.
        teams = [min(col) for col in zip(*[ts for _, ts, _ in runs if ts])]
        # The first timed run's: the load in them differs from run to run.
        warnings = runs[0][2]
        rows.append({"layout": label, "ranks": ranks, "threads": threads, "teams": teams,
                     **timings([t for t, _, _ in runs]), "warnings": warnings,
                     "program_warnings": first_warnings(runs)})
    # pibench alone at P threads: what MPI costs or gains.
    cmd = [str(args.pibench), str(args.steps), str(processors)]
    runs = repeated("no MPI", args.repeat, lambda: checked_team_run(cmd, None, "no MPI"))
    team = pibench_team(runs)
    rows.append({"layout": "no MPI", "ranks": None, "threads": processors,
                 "teams": [] if team is None else [team], **timings([t for t, _, _ in runs]),
                 "warnings": runs[0][2], "program_warnings": first_warnings(runs)})
    for row in rows:
        row["short"] = is_short(row)
    # The best only among the layouts that ran the teams asked.
    full = [r["median_s"] for r in rows if not r["short"]]
    best = min(full) if full else None
    for row in rows:
        fair = best is not None and not row["short"]
        row["relative_speed"] = best / row["median_s"] if fair else None
        row["best"] = fair and row["median_s"] == best
    return rows


# hyperfine's rule: a modified Z-score, 0.6745 (x - median) / MAD, above 10.
OUTLIER_SCORE = 10.0
# The MAD is at least the tick clock's millisecond and 1% of the median: where
# most runs agree to the tick the MAD is 0, and any other run, one tick or 5%
# off, would be an outlier. With the floor an outlier is 15% or more off.
TICK_S = 0.001
MAD_FLOOR = 0.01
# A first timed run this much slower than the median of the others.
SLOW_FIRST = 1.5
# Runs shorter than this: the tick clock's millisecond is 1% or more of them.
TIMES_WELL_S = 0.1
BUSY_LOAD = 0.9
# Steal time past which a virtual machine's host is taking a visible share.
STOLEN_SHARE = 0.05
# Figures that cannot be, beyond what runs' noise explains: an efficiency
# above 100% by more than this, or the same command timed again (the one-thread
# capacity run) faster by more than this.
IMPOSSIBLE_MARGIN = 0.05
# A baseline whose runs spread (fastest to slowest) by more than this share
# of their median: every speedup drawn from it is the disturbance's.
BASELINE_SPREAD = 0.5
# The mark of a figure that a warning says cannot be right.
DOUBT_MARK = "!"


def row_label(row, sweep):
    if sweep == "layouts":
        return row["layout"]
    return f"{row['ranks']} rank(s)" if sweep == "ranks" else f"{row['threads']} thread(s)"


def outliers(times):
    """The times whose modified Z-score is above OUTLIER_SCORE."""
    middle = statistics.median(times)
    mad = max(statistics.median([abs(t - middle) for t in times]), TICK_S, MAD_FLOOR * middle)
    return [t for t in times if 0.6745 * abs(t - middle) / mad > OUTLIER_SCORE]


def slow_first(times):
    """The first run, when it was much slower than the median of the rest."""
    if len(times) < 3:
        return None
    rest = statistics.median(times[1:])
    return (times[0], rest) if times[0] > SLOW_FIRST * rest else None


def short_warning(rows, sweep, fixed_teams, dynamic):
    """How many rows ran short, why, and what runs the teams asked; or None."""
    short = [r for r in rows if r["short"]]
    if not short:
        return None
    what = "fewer threads ran than asked" + ("" if sweep == "threads" else
                                             ", in at least one rank")
    ratio = "weak efficiency" if "weak_efficiency" in rows[0] else "speedup, efficiency"
    figures = {"threads": f"{ratio}, serial fraction or overhead",
               "ranks": f"{ratio} or serial fraction",
               "layouts": "relative speed or best layout"}[sweep]
    text = (f"{len(short)} of {len(rows)} rows ran short ({what}), so no {figures} is drawn "
            "from them")
    if sweep != "layouts" and rows[0]["short"]:
        text += f", nor from any row, as the baseline ({row_label(rows[0], sweep)}) ran short"
    if sweep != "layouts":
        text += ", and the fit leaves their runs out"
    said = next((r["program_warnings"] for r in short if r["program_warnings"]), [])
    if said:
        text += ". Why: " + " ".join(said)
    elif dynamic:
        text += (". Why: the OpenMP runtime's dynamic adjustment grants fewer threads on a "
                 "busy machine")
    else:
        text += (". Why: not dynamic adjustment, as OMP_DYNAMIC=false was set; a thread limit "
                 "(OMP_THREAD_LIMIT) or a pibench-mpi that does not honour OMP_DYNAMIC")
    if sweep == "threads" and not fixed_teams:
        text += ". --fixed-teams runs the teams asked"
    elif sweep != "threads" and dynamic:
        text += ". Without --dynamic, pibench-mpi runs the teams asked"
    return text + "."


# How the doubts that interleaving does not answer begin: a run too brief for
# the tick clock, threads sharing processors. The others (a slow first run,
# outliers, a disturbed baseline) are other work's, which interleaved runs share.
BRIEF_DOUBT = "runs under"
PLACEMENT_DOUBT = "pibench-mpi warned of its placement"


def doubt(row, text, *marked):
    """Notes a reason to doubt a row's times (text, or None for none), and the
    figures a warning marks in it."""
    row.setdefault("doubts", [])
    if text is not None:
        row["doubts"].append(text)
    row.setdefault("marked", [])
    row["marked"] += [column for column in marked if column not in row["marked"]]


def runs_range(times):
    return f"{min(times):.3f} to {max(times):.3f} s"


def impossible_figures(rows, sweep, fixed_teams):
    """Warnings of figures that cannot be, each naming its row and the runs'
    range; the figures stay, marked. The speedups are over the first row."""
    warnings = []
    if sweep == "layouts" or not rows:
        return warnings
    base = rows[0]
    unit = "thread(s)" if sweep == "threads" else "rank(s)"
    size = "threads" if sweep == "threads" else "ranks"
    over = [r for r in rows if r.get("efficiency") is not None
            and r["efficiency"] > 1 + IMPOSSIBLE_MARGIN]
    if over:
        texts = []
        for r in over:
            text = (f"{row_label(r, sweep)}: {r['efficiency']:.1%}, a speedup of "
                    f"{r['speedup']:.2f} on {r[size]} {unit}, its runs {runs_range(r['times'])}")
            texts.append(text)
            # The times in doubt are the baseline's, which other work slowed.
            doubt(r, None, "speedup", "efficiency")
            doubt(base, f"slowed: {row_label(r, sweep)} ran at an efficiency of "
                        f"{r['efficiency']:.1%} against it")
        warnings.append(f"efficiency above 100%, a speedup beyond the team that ran: "
                        f"{'; '.join(texts)}; against the baseline's ({row_label(base, sweep)}) "
                        f"runs of {runs_range(base['times'])}: the baseline was slowed by other "
                        f"work, marked {DOUBT_MARK}")
    # A weak row does P times the baseline's work on P threads: in less time
    # than the baseline only if the baseline was slowed.
    weak_over = [r for r in rows if r.get("weak_efficiency") is not None
                 and r["weak_efficiency"] > 1 + IMPOSSIBLE_MARGIN]
    if weak_over:
        texts = []
        for r in weak_over:
            texts.append(f"{row_label(r, sweep)}: {r['weak_efficiency']:.1%}, {r[size]} times "
                         f"the work in less time, its runs {runs_range(r['times'])}")
            doubt(r, f"weak efficiency {r['weak_efficiency']:.1%}, above 100%",
                  "weak_efficiency", "serial_fraction")
        warnings.append(f"weak efficiency above 100%, more work than the baseline's in less "
                        f"time: {'; '.join(texts)}; against the baseline's "
                        f"({row_label(base, sweep)}) runs of {runs_range(base['times'])}: the "
                        f"baseline was slowed by other work, marked {DOUBT_MARK}")
    # Without --fixed-teams the one-thread capacity run is the one-thread
    # team's own command, timed again: its ratio is 1 but for noise.
    if sweep == "threads" and not fixed_teams:
        for r in rows:
            name = "capacity_efficiency" if "capacity_efficiency" in r else "capacity_speedup"
            ratio = r.get(name)
            if (r["threads"] == 1 and r is base and ratio is not None
                    and ratio < 1 - IMPOSSIBLE_MARGIN):
                doubt(r, f"capacity ratio {ratio:.2f}, the same command timed again",
                      name, "runtime_overhead")
                warnings.append(
                    f"a capacity ratio below 1 at {row_label(r, sweep)}: {ratio:.2f}, where the "
                    f"capacity run is the team's own command: the team's runs took "
                    f"{runs_range(r['times'])} and the same command's again "
                    f"{runs_range(r['capacity_times'])}: the machine changed between them, "
                    f"marked {DOUBT_MARK}")
    times = base["times"]
    middle = statistics.median(times)
    drawn = any(r.get("speedup", r.get("weak_efficiency")) is not None for r in rows[1:])
    if drawn and max(times) - min(times) > BASELINE_SPREAD * middle:
        doubt(base, f"baseline runs {runs_range(times)}, spread beyond half their median",
              "median_s")
        warnings.append(f"the baseline's runs ({row_label(base, sweep)}) spread by more than "
                        f"half their median of {middle:.3f} s: {runs_range(times)}; every "
                        f"speedup is drawn from it, marked {DOUBT_MARK}: run again on a quieter "
                        "machine")
    return warnings


def trust_warnings(rows, sweep, loads, fixed_teams, dynamic, steal=None):
    """Every reason to doubt the figures, one line each: the short teams first.
    Each row that a warning names keeps its reasons as "doubts"."""
    warnings = []
    for row in rows:
        row.setdefault("doubts", [])
        row.setdefault("marked", [])
    short = short_warning(rows, sweep, fixed_teams, dynamic)
    if short:
        warnings.append(short)
    # Full teams on shared processors: timed as they ran, but not as the
    # layout they claim to be. The layouts' table has a column for these.
    crowded = [(row_label(row, sweep), line) for row in rows
               if sweep != "layouts" and not row["short"]
               for line in row.get("program_warnings") or []
               if line.startswith("pibench-mpi: warning: ")]
    for row in rows:
        if any(label == row_label(row, sweep) for label, _ in crowded):
            doubt(row, PLACEMENT_DOUBT)
    if crowded:
        labels = sorted({label for label, _ in crowded}, key=[row_label(r, sweep) for r in rows].index)
        warnings.append(f"pibench-mpi warned of its placement in {len(labels)} of {len(rows)} "
                        f"rows ({', '.join(labels)}), whose times are those of threads sharing "
                        f"processors: {crowded[0][1]}")
    busy = [f"{load:.2f} {when}" for when, load in zip(("before", "after"), loads)
            if load is not None and load >= BUSY_LOAD]
    if busy:
        warnings.append(f"the 15-minute load average was {' and '.join(busy)} the sweep: other "
                        "work shared the processors, so the times may be longer and the teams "
                        "smaller than on a quiet machine")
    if steal is not None and steal >= STOLEN_SHARE:
        warnings.append(f"the hypervisor ran other work in {steal:.0%} of the processors' time "
                        "during the sweep (steal time): this virtual machine shares its host's "
                        "processors, so the times may be longer and more spread than on a host "
                        "of its own")
    firsts, slow, fast, brief = [], [], [], []
    for row in rows:
        label = row_label(row, sweep)
        series = [(label, row["times"])]
        if row.get("capacity_times"):
            series.append((f"{label}, capacity", row["capacity_times"]))
        for name, times in series:
            # The capacity runs' doubts are theirs alone: the row's times are the team's.
            own = row if name == label else {}
            first = slow_first(times)
            if first:
                firsts.append(f"{name}: {first[0]:.3f} s against {first[1]:.3f} s")
                doubt(own, f"a slow first run ({firsts[-1]})")
            counted = times[1:] if first else times
            far = outliers(counted) if len(counted) >= 3 else []
            # Against the median their score was taken from.
            middle = statistics.median(counted)
            for side, these in ((slow, [t for t in far if t > middle]),
                                (fast, [t for t in far if t < middle])):
                if these:
                    side.append(f"{name}: {', '.join(f'{t:.3f}' for t in these)} s of a median "
                                f"of {middle:.3f} s")
                    doubt(own, f"outliers ({side[-1]})")
            if min(times) < TIMES_WELL_S:
                brief.append(f"{name}: {min(times):.3f} s")
                doubt(own, f"{BRIEF_DOUBT} {TIMES_WELL_S} s ({brief[-1]})")
    if firsts:
        warnings.append(f"a first timed run much slower (over {SLOW_FIRST} times the median of "
                        f"the rest): {'; '.join(firsts)}; something was still warming up (the "
                        "processor's clock, the caches, the runtime's threads): run again or "
                        "raise --repeat")
    if slow:
        warnings.append("statistical outliers, slower than the rest (modified Z-score above 10 "
                        f"over the median absolute deviation): {'; '.join(slow)}; other programs "
                        "may have interrupted them: run again on a quieter machine")
    if fast:
        # Other work does not make a run faster: the rest were slowed, or this one differed.
        warnings.append("statistical outliers, faster than the rest (modified Z-score above 10 "
                        f"over the median absolute deviation): {'; '.join(fast)}; the other runs "
                        "may have been slowed (other programs, a processor clock held lower) "
                        "where these were not: run again on a quieter machine")
    if brief:
        warnings.append(f"runs under {TIMES_WELL_S} s, where the tick clock's millisecond is 1% "
                        f"or more of the time: {'; '.join(brief)}; more --steps time them better")
    warnings += impossible_figures(rows, sweep, fixed_teams)
    return warnings
