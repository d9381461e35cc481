"""The three sweeps, threads, ranks and layouts, measured with a runner after
a plan; the figures derived from their runs, and the result each side's
rows make. A figure is derived only from rows whose teams were the ones
asked: a short team measures the runtime's cut, not the scaling."""

import math
import os
import re
import shlex
import statistics

from . import bound, doubts, result
from .context import processor_model, processor_count, steal_share
from .fits import fit_rows, gustafson_fraction, karp_flatt
from .plan import layouts_of, omp_environment, run_count
from .runner import LARGEST_MPI_STEPS, LARGEST_STEPS, SHORT_TEAM_LINE, ReportError, TooShort, \
    checked, pibench_team, timings


def plan_processors(plan):
    """The processors the sweep may use."""
    return sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else \
        list(range(processor_count()))


def launch_command(template, ranks, threads, program, steps):
    words = [word.replace("{ranks}", str(ranks)).replace("{threads}", str(threads))
             for word in shlex.split(template)]
    return words + [str(program), str(steps), str(threads)]


def row_steps(plan, count):
    """A row's steps: --steps, or in a weak sweep --steps for each of its
    threads (ranks in a rank sweep)."""
    return plan.steps * count if plan.weak else plan.steps


# The lines that pibench and pibench-mpi write of themselves.
PROGRAM_LINE = re.compile(r"pibench(-mpi)?: ")
# pibench-mpi's note on processors that no rank ran on: its placement's.
PLACEMENT_NOTE = "in no rank's mask"


def program_lines(lines):
    return [line for line in lines if PROGRAM_LINE.match(line)]


def first_warnings(runs):
    """The warnings of the first timed run that had any, with their causes: the
    program's own word on why a team was cut. Its notes say other things."""
    said = ([line for line in program_lines(run[2]) if ": note: " not in line] for run in runs)
    return next((lines for lines in said if lines), [])


def notes(runs):
    """What the runs wrote on standard error besides their teams and their
    placement, each line once: the program's notes (an argument read as
    other than given) and any other program's lines (a wrapper's)."""
    found = []
    for run in runs:
        for line in run[2]:
            placement = PLACEMENT_NOTE in line or (PROGRAM_LINE.match(line)
                                                   and ": warning: " in line)
            if not placement and not SHORT_TEAM_LINE.fullmatch(line) and line not in found:
                found.append(line)
    return found


# -- measuring ------------------------------------------------------------------------


def warn_of_load(plan, before, runner):
    """Where dynamic adjustment is on, what the load will take off the teams:
    said by the runner once the sweep has begun."""
    warning = None if plan.fixed else doubts.load_warning(before["load"])
    if warning:
        runner.notice(f"warning: {warning}")


def measure(plan, runner, env):
    """Each side's rows, {side: rows}; a ReportError where a run failed or
    the runs are too short to time, saying what to do."""
    check_weak_default(plan, runner, env)
    runner.plan(run_count(plan), measurement_count(plan))
    try:
        if plan.sweep == "layouts":
            return measure_layouts(plan, runner, env)
        if plan.sweep == "ranks":
            return measure_ranks(plan, runner, env)
        return measure_threads(plan, runner, env)
    except TooShort as error:
        raise calibrated_error(plan, runner, env, error)


def measurement_count(plan):
    """How many measurements (rows, and their capacity runs) the sweep makes."""
    if plan.sweep == "layouts":
        return len(layouts_of(plan.layouts)) + 1
    return len(plan.counts) * (2 if plan.sweep == "threads" and plan.capacity else 1)


def measure_threads(plan, runner, env):
    """The thread sweep. With --fixed-teams each team is pibench-mpi started
    directly as one rank, whose team is the one asked when env says
    OMP_DYNAMIC=false: the same block sum as pibench's."""
    cpus = sorted(os.sched_getaffinity(0)) if plan.pin else None
    rows = {side: [] for side in runner.sides}
    for threads in plan.counts:
        label = f"{threads} thread(s)"
        steps = row_steps(plan, threads)
        if plan.fixed_teams:
            measured = runner.measure(
                label, plan.repeat,
                lambda program, cpus=None: runner.mpi_run(
                    [str(program), str(steps), str(threads)], label, env, cpus),
                plan.pibench_mpi, threads)
        else:
            measured = runner.measure(
                label, plan.repeat,
                lambda program, cpus=None: runner.team_run(
                    [str(program), str(steps), str(threads)], env, label, cpus),
                plan.pibench, threads)
        capacity = None
        if plan.capacity:
            each = math.ceil(steps / threads)
            name = f"{threads} process(es) of {each} steps"
            # Capacity processes are pibench's: the thread sweep's own program
            # unless its teams are pibench-mpi's.
            capacity = runner.measure(
                name, plan.repeat,
                lambda program, _=None: checked(name, runner.capacity_run(
                    plan.pibench if plan.fixed_teams else program, each, threads, cpus)),
                plan.pibench)
        for side, runs in measured.items():
            if plan.fixed_teams:
                teams = [min(ts) for _, ts, _ in runs if ts]
                team = min(teams) if teams else None
            else:
                team = pibench_team(runs)
            rows[side].append({"threads": threads, "steps": steps, "team": team,
                               **timings([t for t, _, _ in runs]),
                               "capacity_times": capacity[side] if capacity else None,
                               "program_warnings": first_warnings(runs),
                               "notes": notes(runs), **runner.info(label)})
    for side_rows in rows.values():
        derive_threads(side_rows, plan.weak)
    return rows


def measure_ranks(plan, runner, env):
    threads = plan.threads[0] if plan.threads else 1
    rows = {side: [] for side in runner.sides}
    for ranks in plan.counts:
        steps = row_steps(plan, ranks)
        label = f"{ranks} rank(s)"
        measured = runner.measure(
            label, plan.repeat,
            lambda program, _=None: runner.mpi_run(
                launch_command(plan.launcher, ranks, threads, program, steps), label, env),
            plan.pibench_mpi)
        for side, runs in measured.items():
            teams = [min(ts) for _, ts, _ in runs if ts]
            rows[side].append({"ranks": ranks, "threads": threads, "steps": steps,
                               "team": min(teams) if teams else None,
                               **timings([t for t, _, _ in runs]),
                               "program_warnings": first_warnings(runs),
                               "notes": notes(runs), **runner.info(label)})
    for side_rows in rows.values():
        derive(side_rows, "ranks", plan.weak)
    return rows


def measure_layouts(plan, runner, env):
    processors = plan.layouts
    rows = {side: [] for side in runner.sides}
    for ranks, threads in layouts_of(processors):
        label = f"{ranks} x {threads}"
        measured = runner.measure(
            label, plan.repeat,
            lambda program, _=None: runner.mpi_run(
                launch_command(plan.launcher, ranks, threads, program, plan.steps), label, env),
            plan.pibench_mpi)
        for side, runs in measured.items():
            # The smallest team each rank ran over the runs.
            teams = [min(col) for col in zip(*[ts for _, ts, _ in runs if ts])]
            # The first timed run's: the load in them differs from run to run.
            rows[side].append({"layout": label, "ranks": ranks, "threads": threads,
                               "teams": teams, **timings([t for t, _, _ in runs]),
                               "warnings": program_lines(runs[0][2]),
                               "program_warnings": first_warnings(runs), "notes": notes(runs),
                               **runner.info(label)})
    # pibench alone at P threads: what MPI costs or gains. The same pibench
    # for every side.
    cmd = [str(plan.pibench), str(plan.steps), str(processors)]
    measured = runner.measure("no MPI", plan.repeat,
                              lambda program, cpus=None: runner.team_run(cmd, None, "no MPI",
                                                                         cpus),
                              plan.pibench, processors)
    for side, runs in measured.items():
        team = pibench_team(runs)
        rows[side].append({"layout": "no MPI", "ranks": None, "threads": processors,
                           "teams": [] if team is None else [team],
                           **timings([t for t, _, _ in runs]),
                           "warnings": program_lines(runs[0][2]),
                           "program_warnings": first_warnings(runs), "notes": notes(runs),
                           **runner.info("no MPI")})
    for side_rows in rows.values():
        derive_layouts(side_rows)
    return rows


# -- what the runs give ------------------------------------------------------------------


def derive(rows, count_key, weak):
    """Each row's figures over the first row's median: speedup, efficiency
    and the Karp-Flatt serial fraction, or in a weak sweep the weak
    efficiency T(1)/T(P) and Gustafson's serial fraction."""
    base = rows[0]
    for row in rows:
        row["short"] = result.short(row)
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


def derive_threads(rows, weak):
    """derive, and the capacity runs' figures: their median, their speedup (in
    a weak sweep their efficiency) over the one-thread capacity run, and what
    the team loses beyond them. The capacity runs are no team's, so their
    figures stand where the team ran short; the overhead, the team's, does not."""
    derive(rows, "threads", weak)
    over_one = "capacity_efficiency" if weak else "capacity_speedup"
    for row in rows:
        row["capacity_s"] = row[over_one] = row["runtime_overhead"] = None
        if row["capacity_times"] is not None:
            row["capacity_s"] = statistics.median(row["capacity_times"])
    one = rows[0]["capacity_s"]
    for row in rows:
        capacity = row["capacity_s"]
        if capacity:
            if one:
                row[over_one] = one / capacity
            if not row["short"]:
                row["runtime_overhead"] = row["median_s"] / capacity - 1.0


def derive_layouts(rows):
    """Each layout's speed relative to the best, among those that ran the
    teams asked."""
    for row in rows:
        row["short"] = result.short(row)
    full = [r["median_s"] for r in rows if not r["short"]]
    best = min(full) if full else None
    for row in rows:
        fair = best is not None and not row["short"]
        row["relative_speed"] = best / row["median_s"] if fair else None
        row["best"] = fair and row["median_s"] == best


# -- runs too short to time -----------------------------------------------------------------


def calibrated_error(plan, runner, env, error):
    """The ReportError of runs too short to time, with the steps to use,
    found by timing one-thread runs."""
    if plan.sweep != "threads":
        largest = plan.layouts or max(plan.ranks) * (plan.threads or [1])[0]

        def one_run(n):
            cmd = launch_command(plan.launcher, 1, 1, plan.pibench_mpi, n)
            return runner.mpi_run(cmd, "calibration", env)[0]
    else:
        largest = max(plan.counts)

        def one_run(n):
            return runner.time_run([str(plan.pibench), str(n), "1"])
    # Only --ranks takes pibench-mpi's 64-bit counts: the layouts' "no MPI"
    # row is pibench's.
    cap, program = ((LARGEST_MPI_STEPS, "pibench-mpi") if plan.ranks is not None
                    else (LARGEST_STEPS, "pibench"))
    per = None
    if plan.weak:
        per, largest = plan.unit[:-1], plan.counts[-1]
        # The thread sweep's --steps is also each capacity process's, pibench's.
        cap = plan.row_cap // largest
        if plan.ranks is None:
            cap = min(LARGEST_STEPS, cap)
        program = "pibench-mpi" if plan.row_cap == LARGEST_MPI_STEPS else "pibench"
    return too_short_error(error, one_run, plan.steps, largest,
                           not plan.mpi and plan.capacity, cap, program, per,
                           (plan.threads or [1])[0] if plan.ranks is not None else 1)


# A one-thread run shorter than this is timed poorly (the tick clock's
# millisecond, a busy machine's jitter): the strong sweep's default lasts
# longer on any machine, and a weak sweep's must too.
WEAK_LEAST_S = 0.2


def check_weak_default(plan, runner, env):
    """A weak thread sweep of pibench without --steps takes the most steps a
    thread that fit its largest row in pibench's 32 bits: one-thread runs of
    them are timed first, and a ReportError raised where they last under
    WEAK_LEAST_S, saying what would last that long. (pibench-mpi's teams
    and ranks take 2147483647 a thread by default, as long as a strong run.)"""
    if not (plan.weak and plan.steps_by_default and plan.sweep == "threads"
            and not plan.fixed_teams):
        return
    # The faster of two: the first may still be warming up.
    seconds = min(runner.time_run([str(plan.pibench), str(plan.steps), "1"], env)
                  for _ in range(2))
    if seconds >= WEAK_LEAST_S:
        return
    largest = plan.counts[-1]
    needed = math.ceil(plan.steps * WEAK_LEAST_S / max(seconds, 0.001))
    # The most threads whose row would fit that many steps each.
    fitting = LARGEST_STEPS // needed
    fewer = f", --threads up to {fitting} fits them" if fitting >= 2 else ""
    raise ReportError(
        f"--weak: {largest} threads of {plan.steps} steps each are the most that pibench's "
        f"{LARGEST_STEPS} steps hold, and one thread ran {plan.steps} in {seconds:.3f} s here, "
        f"under the {WEAK_LEAST_S} s a run needs to be timed well; about {needed} a thread would "
        "last that long: --fixed-teams runs the teams as pibench-mpi, whose step counts are "
        f"64-bit{fewer}, or --steps {plan.steps} runs the sweep as it is")


def too_short_error(error, one_run, steps, largest_team, capacity, cap, program, per=None,
                    threads_per_rank=1):
    """What to do about runs too short to time: the steps that would make the
    largest team's run last a tenth of a second, found by measuring one-thread
    runs of 10, 100, ... times the steps until one lasts that long. Never more
    steps than `program` takes: past them, it says so and points to --ranks.
    In a weak sweep (per "thread" or "rank") the steps are each one's, shared
    by a rank's threads, and cap is what the largest row may run of them."""
    measured = steps
    while True:
        measured = min(cap, measured * 10)
        seconds = one_run(measured)
        if seconds >= 0.1 or measured == cap:
            break
    # A weak row gives each member as many steps as one thread runs alone.
    share = threads_per_rank if per else largest_team
    needed = max(math.ceil(measured * 0.1 * share / max(seconds, 0.001)), measured)
    if per:
        what = f"per {per}, which each row runs for every {per} of its own"
    else:
        what = "in all, shared out among each round's processes" if capacity else "per run"
    text = (f"the runs were too short to time ({error.label}: {error.seconds:.3f} s); a run of "
            f"{measured} steps on one thread took {seconds:.3f} s, ")
    if needed <= cap:
        return ReportError(f"{text}so use --steps {needed} or more (the steps {what})")
    if per:
        return ReportError(
            f"{text}so each {per} would need about {needed} steps, and at {largest_team} "
            f"{per}s {program} takes at most {cap} a {per}: even --steps {cap} is too short "
            "here" + ("; --fixed-teams runs the teams as pibench-mpi, whose step counts are "
                      "64-bit" if program == "pibench" else ""))
    return ReportError(
        f"{text}so {largest_team} threads would need about {needed} steps, and {program} takes "
        f"at most {cap}: even --steps {cap} is too short here; sweep pibench-mpi with --ranks, "
        "whose step counts are 64-bit")


# -- a side's result --------------------------------------------------------------------------


def side_result(plan, about, rows, before, after, runner, command=None):
    """One side's result document, its fit (or None and why): the rows with
    the trust warnings and the fit drawn from them, and the context with the
    machine's readings before and after the sweep."""
    about = dict(about)
    about["load_average"] = {"before": before["loads"], "after": after["loads"]}
    about["steal"] = steal_share(before["times"], after["times"])
    bound.add_bounds(rows, plan.sweep, plan.steps, about.get("divider"),
                     len(plan_processors(plan)))
    load_before = before["load"]
    load_after = after["loads"][2] if after["loads"] else None
    warnings = doubts.trust_warnings(rows, plan.sweep, (load_before, load_after),
                                     plan.fixed_teams, not plan.fixed, about["steal"])
    raced = runner.race_warning()
    if raced:
        warnings.append(raced)
    run = {
        "command": command if command is not None else about["command"],
        "program": about["program"]["path"],
        "steps": plan.steps,
        "repeat": plan.repeat,
        "processor": {"model": processor_model(), "count": processor_count()},
        "load_15min": {"before": load_before, "after": load_after},
        "omp_environment": omp_environment(plan.added),
        "sweep": plan.sweep,
    }
    fit, why = None, None
    if plan.sweep != "layouts":
        # The steps above are each thread's (rank's) in a weak sweep; each row has its own.
        run["mode"] = "weak" if plan.weak else "strong"
        fit, why = fit_rows(rows, plan.unit, plan.weak, plan.unit, (load_before, load_after),
                            (about.get("processor") or {}).get("online") or processor_count(),
                            about["steal"])
        run["fit"] = fit
    if plan.sweep == "threads":
        run["capacity"] = plan.capacity
        run["pin"] = plan.pin
    else:
        run["launcher"] = about["launcher"]
    if plan.sweep == "layouts":
        run["processors_per_host"] = plan.layouts
    run.update(context=about, warnings=warnings)
    return result.sweep_document(run, rows, result.columns(plan.sweep, plan.weak)), fit, why
