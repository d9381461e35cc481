"""Running pibench and pibench-mpi: one run, its time and team, repeated runs,
and what to say when runs are too short to time."""

import math
import os
import re
import shlex
import statistics
import subprocess
import sys
import time

TICK_LINE = re.compile(
    r"The time to calculate PI was (\d+\.\d\d) seconds \((-?\d+), (-?\d+)\)")
ESTIMATE_LINE = re.compile(r"The value of PI is .{15}")
LARGEST_STEPS = 2147483647
LARGEST_MPI_STEPS = 2**63 - 1
RANK_LINE = re.compile(r"pibench-mpi: rank (\d+): host (\S+), team (\d+) of (\d+), "
                       r"processors (\S+)")
# A run shorter than this on the tick clock's milliseconds is too coarse to time.
SHORTEST_S = 0.01


class ReportError(Exception):
    pass


class TooShort(Exception):
    """A run too short to time: what ran, and how long it took."""

    def __init__(self, label, seconds):
        super().__init__(label)
        self.label, self.seconds = label, seconds


def load_warning(load):
    """What the 15-minute load will do to the teams, or None. With dynamic
    adjustment on, libgomp grants min(asked, processors) - floor(load + 0.1)
    threads, and at least one."""
    if load is None:
        return None
    taken = math.floor(load + 0.1)
    if taken < 1:
        return None
    return (f"the 15-minute load average is {load:.2f}: libgomp, with dynamic adjustment on, "
            f"takes {taken} thread{'s' if taken > 1 else ''} off every team it grants, so "
            f"teams will be smaller than asked (the team column shows what ran)")


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None


# compare --run sweeps two programs at once, their runs interleaved: while a
# run is the new side's, its command holds the new program in the base's place.
program_swap = {}
# ... and hands each row's runs to its own function instead of repeated's loop.
repeat_hook = {"run": None}


def as_run(cmd):
    """The command as it runs: the side's program in it."""
    return [program_swap.get(word, word) for word in cmd]


def start(cmd, env=None, cpu=None):
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    cmd = as_run(cmd)
    try:
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env, preexec_fn=pin)
    except OSError as error:
        raise ReportError(f"cannot run {cmd[0]}: {error.strerror}")


# Open MPI 4.x's launcher can fail a job whose every rank finalized and exited
# 0, above all on a busy machine: its daemon sees a rank's exit before it has
# recorded the rank's finalize (docs/mpi.md). The message, with PID 0, fills a
# block of its own between lines of dashes.
EXIT_RACE = re.compile(r"^\S+ has exited due to process rank \d+ with PID 0 on\n"
                       r"node \S+ exiting improperly\. ", re.MULTILINE)
DASHES = re.compile(r"^-{20,}$", re.MULTILINE)
# Runs finished, and those kept although their launcher failed by that race.
exit_races = {"runs": 0, "kept": 0}


def only_exit_race(returncode, out, err, program="pibench-mpi"):
    """True for a launch that failed only by Open MPI's exit race: status 1, the
    whole report on standard output, and on standard error nothing but the
    program's own lines and Open MPI's one block that says so."""
    race = EXIT_RACE.search(err)
    lines = out.split("\n")
    if returncode != 1 or race is None or len(lines) != 4 or lines[3] != "":
        return False
    if not (ESTIMATE_LINE.fullmatch(lines[0]) and TICK_LINE.fullmatch(lines[1])
            and TICK_LINE.fullmatch(lines[2])):
        return False
    before = [m for m in DASHES.finditer(err, 0, race.start())]
    after = DASHES.search(err, race.end())
    if not before or after is None:
        return False
    rest = err[:before[-1].start()] + err[after.end():]
    return all(line.startswith(f"{program}: ") for line in rest.splitlines() if line.strip())


def exit_race_warning():
    """What the sweep says of the runs it kept despite the exit race, or None."""
    kept, runs = exit_races["kept"], exit_races["runs"]
    if not kept:
        return None
    return (f"{kept} of the {runs} runs (warm-ups included) ended with Open MPI's exit race and "
            "were kept: the whole report had come, then the launcher failed with \"process rank "
            "N with PID 0 ... exiting improperly\", a fault of Open MPI 4.x, not of the run")


def finish(cmd, process, errors=None):
    """Waits for a run and returns the tick clock's elapsed seconds; its
    standard error goes to `errors` when given. A run whose launcher failed
    only by Open MPI's exit race is kept, and counted."""
    out, err = process.communicate()
    cmd = as_run(cmd)
    if errors is not None:
        errors.append(err)
    exit_races["runs"] += 1
    if process.returncode != 0 and only_exit_race(process.returncode, out, err):
        exit_races["kept"] += 1
    elif process.returncode != 0:
        detail = err.strip() or f"exit status {process.returncode}"
        raise ReportError(f"{shlex.join(cmd)} failed: {detail}")
    lines = out.splitlines()
    ticks = TICK_LINE.fullmatch(lines[2]) if len(lines) == 3 else None
    if ticks is None or not ESTIMATE_LINE.fullmatch(lines[0]):
        raise ReportError(f"cannot read the output of {shlex.join(cmd)}: {out!r}")
    # The raw millisecond readings are finer than the printed seconds.
    begin, end = int(ticks.group(2)), int(ticks.group(3))
    return ((end - begin) % 2**32) / 1000.0


def warning_lines(text, program):
    """The program's own lines on standard error: its warnings and their causes."""
    return [line for line in text.splitlines() if line.startswith(f"{program}: ")]


# pibench's own word on a team smaller than asked, and pibench-mpi's when it
# runs as one rank, given as --pibench.
SHORT_TEAM_LINE = re.compile(r"pibench: warning: (\d+) of the \d+ threads asked ran\b.*"
                             r"|pibench-mpi: warning: the job's one rank ran fewer than the \d+ "
                             r"threads asked \(rank 0: (\d+) on .*")


def pibench_team(runs):
    """pibench's team over (seconds, team seen, warnings) runs: the smallest it
    said ran short, else the most threads seen, since a sample may miss some."""
    said = [int(m.group(1) or m.group(2)) for _, _, warnings in runs for line in warnings
            if (m := SHORT_TEAM_LINE.fullmatch(line))]
    if said:
        return min(said)
    seen = [team for _, team, _ in runs if team is not None]
    return max(seen) if seen else None


def team_run(cmd, env):
    """One run, its team and its warnings. The team is the most threads the
    process was seen running; but pibench-mpi (given as --pibench) runs MPI's
    own threads beside its team, and says its team on its rank line instead
    (PIBENCH_MPI_RANK_LINES=1 in env)."""
    process = start(cmd, env)
    team = None
    while process.poll() is None:
        seen = thread_count(process.pid)
        if seen is not None:
            team = max(team or 0, seen)
        time.sleep(0.002)
    errors = []
    seconds = finish(cmd, process, errors)
    said = [m for line in errors[0].splitlines() if (m := RANK_LINE.fullmatch(line))]
    if said:
        lines = warning_lines(errors[0], "pibench-mpi")
        return seconds, int(said[0].group(3)), [line for line in lines
                                                if not RANK_LINE.fullmatch(line)]
    return seconds, team, warning_lines(errors[0], "pibench")


def checked_team_run(cmd, env, label):
    """team_run, stopping the sweep at once if the run is too short to time."""
    seconds, team, warnings = team_run(cmd, env)
    return checked(label, seconds), team, warnings


def timings(times):
    """A count's timed runs: their median, fastest and slowest, and all of them."""
    return {"median_s": statistics.median(times), "min_s": min(times), "max_s": max(times),
            "times": times}


def capacity_run(pibench, steps, processes, cpus):
    """Independent one-thread runs started together; the slowest one's time."""
    cmd = [str(pibench), str(steps), "1"]
    started = [start(cmd, cpu=cpus[k % len(cpus)] if cpus else None) for k in range(processes)]
    return max(finish(cmd, p) for p in started)


def say(text):
    print(f"scaling-report: {text}", file=sys.stderr, flush=True)


# How far the sweep is: runs done of all it will make, and since when.
progress_state = {"done": 0, "total": 0, "since": 0.0}


def plan(total):
    progress_state.update(done=0, total=total, since=time.monotonic())


def progress(label):
    """One run done. On a terminal: how many are left, and about how long they
    will take at the pace so far; elsewhere nothing, so logs hold results only."""
    state = progress_state
    state["done"] += 1
    if not sys.stderr.isatty() or not state["total"]:
        return
    done, total = state["done"], state["total"]
    text = f"{label}: run {done} of {total}"
    if done < total:
        left = (time.monotonic() - state["since"]) / done * (total - done)
        text += f", about {left:.0f} s left"
    say(text)


def repeated(label, repeat, once):
    """A warm-up, then `repeat` timed calls of once(); their results."""
    if repeat_hook["run"] is not None:
        return repeat_hook["run"](label, repeat, once)
    once()
    progress(f"{label}, warm-up")
    results = []
    for _ in range(repeat):
        results.append(once())
        progress(label)
    return results


def checked(label, seconds):
    """The time of a run, or TooShort at once when it is too short to time."""
    if seconds < SHORTEST_S:
        raise TooShort(label, seconds)
    return seconds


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


def mpi_run(cmd, label, env):
    """One pibench-mpi run: its time, each rank's team, and its warnings."""
    errors = []
    seconds = checked(label, finish(cmd, start(cmd, env=env), errors))
    teams, warnings = {}, []
    for line in warning_lines(errors[0], "pibench-mpi"):
        match = RANK_LINE.fullmatch(line)
        if match:
            teams[int(match.group(1))] = int(match.group(3))
        else:
            warnings.append(line)
    return seconds, [teams[k] for k in sorted(teams)], warnings


def launch_command(template, ranks, threads, program, steps):
    words = [word.replace("{ranks}", str(ranks)).replace("{threads}", str(threads))
             for word in shlex.split(template)]
    return words + [str(program), str(steps), str(threads)]
