"""How a sweep runs its programs: a runner object starts each process, watches
its team, reads its report and schedules a measurement's runs.

A ProcessRunner runs one program, a warm-up and then each timed run in
turn. An InterleavedRunner runs two, base and new, in pairs back to back,
so that what the machine does to one run it does to the other. Sweeps are
given a runner and never start a process themselves: tests give them one
whose processes are stand-ins."""

import ctypes
import os
import random
import re
import shlex
import signal
import statistics
import subprocess
import sys
import threading
import time
from collections import namedtuple

TICK_LINE = re.compile(
    r"The time to calculate PI was (\d+\.\d\d) seconds \((-?\d+), (-?\d+)\)")
ESTIMATE_LINE = re.compile(r"The value of PI is .{15}")
LARGEST_STEPS = 2147483647
LARGEST_MPI_STEPS = 2**63 - 1
RANK_LINE = re.compile(r"pibench-mpi: rank (\d+): host (\S+), team (\d+) of (\d+), "
                       r"processors (\S+)")
# A run shorter than this on the tick clock's milliseconds is too coarse to time.
SHORTEST_S = 0.01

# Open MPI 4.x's launcher can fail a job whose every rank finalized and exited
# 0, above all on a busy machine: its daemon sees a rank's exit before it has
# recorded the rank's finalize (docs/mpi.md). The message, with PID 0, fills a
# block of its own between lines of dashes.
EXIT_RACE = re.compile(r"^\S+ has exited due to process rank \d+ with PID 0 on\n"
                       r"node \S+ exiting improperly\. ", re.MULTILINE)
DASHES = re.compile(r"^-{20,}$", re.MULTILINE)

# pibench's own word on a team smaller than asked, and pibench-mpi's when it
# runs as one rank, given as --pibench.
SHORT_TEAM_LINE = re.compile(r"pibench: warning: (\d+) of the \d+ threads asked ran\b.*"
                             r"|pibench-mpi: warning: the job's one rank ran fewer than the \d+ "
                             r"threads asked \(rank 0: (\d+) on .*")

# What a process did: its standard output and error, its exit status, and
# the most threads it was seen running (None where it was not watched).
Outcome = namedtuple("Outcome", "out err status team_seen")


# The exit status of a program that could not run, whose output could not be
# read, or whose runs were too short to time (ReportError).
COULD_NOT_RUN = 3


class ReportError(Exception):
    pass


class TooShort(Exception):
    """A run too short to time: what ran, and how long it took."""

    def __init__(self, label, seconds):
        super().__init__(label)
        self.label, self.seconds = label, seconds


def say(text):
    print(f"scaling-report: {text}", file=sys.stderr, flush=True)


# -- the processes started, and their end ------------------------------------------------
#
# Each program the report starts runs in a session, and so a process group,
# of its own: a signal meant for the report reaches the report alone, and
# the report ends the whole of each, a launcher's ranks included (Open MPI
# gives each rank a process group of its own, in the launcher's session).
# Killed outright, the report cannot: its children then get SIGKILL from
# the kernel (Linux's parent-death signal), and Open MPI's ranks end
# themselves once their mpirun is gone.

# The signals that stop the report, each ending what it started.
STOP_SIGNALS = ("SIGTERM", "SIGINT", "SIGHUP")
# How long a program has to end after SIGTERM before it is killed.
GRACE_S = 5.0
PR_SET_PDEATHSIG = 1


class Stopped(BaseException):
    """The report was sent one of STOP_SIGNALS: raised in its main thread."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# The processes started and not yet reaped, each with its command; a duet
# starts its two sides from threads of their own, hence the lock. The state:
# whether the main thread is starting a process (a signal then waits until
# it is recorded), the signal that came meanwhile, whether the report is
# ending (no process starts then), and how many starts are under way (an
# ending waits for them, so that what they started is ended and said).
STARTED = {}
LOCK = threading.Lock()
RECORDED = threading.Condition(LOCK)
HELD = {"starting": False, "pending": None, "ending": False, "stopped": None, "under_way": 0}
# How long an ending waits for the starts under way.
START_WAIT_S = 30.0
# The commands of the runs that were going when the report began to end.
ENDED = []


def parent_death():
    """prctl, through which a child asks for SIGKILL when the report dies; None
    off Linux."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                      ctypes.c_ulong]
    return prctl


PRCTL = parent_death()


def child_setup(cpus):
    """What the child does before it runs its program: asks to die with the
    report, and takes its processors. None where there is nothing to do."""
    if PRCTL is None and cpus is None:
        return None
    parent = os.getpid()

    def setup():
        if PRCTL is not None:
            PRCTL(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
            # The report died before the call: no signal would come.
            if os.getppid() != parent:
                os._exit(1)
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
    return setup


def started(cmd, env, cpus):
    """The process of cmd, recorded until it is reaped: the only Popen."""
    main = threading.current_thread() is threading.main_thread()
    if main:
        HELD["starting"] = True
    try:
        with LOCK:
            if HELD["ending"]:
                raise ReportError(f"{shlex.join(cmd)}: the report is ending")
            HELD["under_way"] += 1
        process = None
        try:
            process = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, errors="replace",
                                       env=env, start_new_session=True,
                                       preexec_fn=child_setup(cpus))
        except OSError as error:
            raise ReportError(f"cannot run {cmd[0]}: {error.strerror}")
        finally:
            # Recorded even once the report is ending: the ending waits for
            # it, then ends it with the rest.
            with LOCK:
                HELD["under_way"] -= 1
                if process is not None:
                    STARTED[process] = cmd
                RECORDED.notify_all()
        return process
    finally:
        if main:
            HELD["starting"] = False
            pending, HELD["pending"] = HELD["pending"], None
            if pending is not None:
                raise Stopped(pending)


def forget(process):
    with LOCK:
        STARTED.pop(process, None)


def exited(process):
    """Whether the process has ended. It is left unreaped, so that its id, its
    group's and its session's, stays its own."""
    if process.returncode is not None:
        return True
    if not hasattr(os, "waitid"):
        return process.poll() is not None
    try:
        return os.waitid(os.P_PID, process.pid,
                         os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:  # reaped meanwhile, by a duet's thread
        return True


def signal_group(pid, signum):
    try:
        os.killpg(pid, signum)
    except (ProcessLookupError, PermissionError):
        pass


def session_members(sessions):
    """The live processes of these sessions, on Linux (elsewhere none are found)."""
    found = []
    try:
        entries = os.listdir("/proc")
    except OSError:
        return found
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        # State, parent, group, session.
        if int(fields[3]) in sessions and fields[0] != "Z":
            found.append(int(entry))
    return found


def end_groups(processes, grace):
    """Ends each process's group: SIGTERM, then after grace seconds SIGKILL to
    what is left of it and of its session; then reaps them."""
    for process in processes:
        signal_group(process.pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while not all(exited(p) for p in processes) and time.monotonic() < deadline:
        time.sleep(0.02)
    for process in processes:
        signal_group(process.pid, signal.SIGKILL)
    sessions = {p.pid for p in processes}
    for _ in range(100):
        members = session_members(sessions)
        if not members:
            break
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.02)
    for process in processes:
        process.wait()


def end_started(grace=GRACE_S):
    """Ends every process group the report started that is not yet reaped, and
    any it would start from now on; a stop signal is let be from now on.
    ENDED gets the commands of those that were running."""
    with LOCK:
        HELD["ending"] = True
        # A duet's thread may be starting its side as the signal comes: its
        # process already runs, and is ended and said with the rest.
        RECORDED.wait_for(lambda: HELD["under_way"] == 0, START_WAIT_S)
        processes = dict(STARTED)
    ENDED.extend(cmd for process, cmd in processes.items() if not exited(process))
    if processes:
        end_groups(list(processes), grace)
    with LOCK:
        for process in processes:
            STARTED.pop(process, None)


def on_signal(signum, frame):
    """A stop signal: Stopped in the main thread, once any process it is
    starting is recorded. Once the report is ending, by a signal or not,
    another is let be."""
    if HELD["stopped"] is not None or HELD["ending"]:
        return
    HELD["stopped"] = signum
    if HELD["starting"]:
        HELD["pending"] = signum
        return
    raise Stopped(signum)


def catch_stop_signals():
    """on_signal for each stop signal the report was not started ignoring (as
    nohup ignores SIGHUP)."""
    for name in STOP_SIGNALS:
        signum = getattr(signal, name, None)
        if signum is not None and signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, on_signal)


def ended_text(commands):
    """What a stop ended, in one line: each command by its programs' names, in
    order (a duet's two sides start in either)."""
    if not commands:
        return "no run was going"
    shown = {}
    for cmd in commands:
        text = " ".join(os.path.basename(w) if "/" in w and not w.startswith("-") else w
                        for w in map(str, cmd))
        shown[text] = shown.get(text, 0) + 1
    parts = [text if n == 1 else f"{n} x {text}" for text, n in sorted(shown.items())]
    return f"ended {len(commands)} run{'s' if len(commands) != 1 else ''} ({', '.join(parts)})"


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


def said_lines(outcome):
    """Every line a run wrote on standard error but its rank lines (which the
    sweep reads as teams) and, where the run was kept despite it, Open MPI's
    block on the exit race."""
    err = outcome.err
    race = EXIT_RACE.search(err) if outcome.status != 0 else None
    if race is not None:
        before = [m for m in DASHES.finditer(err, 0, race.start())]
        after = DASHES.search(err, race.end())
        if before and after is not None:
            err = err[:before[-1].start()] + err[after.end():]
    return [line for line in err.splitlines() if line.strip() and not RANK_LINE.fullmatch(line)]


def pibench_team(runs):
    """pibench's team over (seconds, team seen, warnings) runs: the smallest it
    said ran short, else the most threads seen, since a sample may miss some."""
    said = [int(m.group(1) or m.group(2)) for _, _, warnings in runs for line in warnings
            if (m := SHORT_TEAM_LINE.fullmatch(line))]
    if said:
        return min(said)
    seen = [team for _, team, _ in runs if team is not None]
    return max(seen) if seen else None


def checked(label, seconds):
    """The time of a run, or TooShort at once when it is too short to time."""
    if seconds < SHORTEST_S:
        raise TooShort(label, seconds)
    return seconds


def timings(times):
    """A count's timed runs: their median, fastest and slowest, and all of them."""
    return {"median_s": statistics.median(times), "min_s": min(times), "max_s": max(times),
            "times": times}


class Progress:
    """How far the sweep is: runs done of all it will make, and since when.
    On a terminal it says how many are left, and about how long they will
    take at the pace so far; elsewhere nothing, so logs hold results only."""

    def __init__(self):
        self.done, self.total, self.since = 0, 0, 0.0

    def plan(self, total):
        self.done, self.total, self.since = 0, total, time.monotonic()

    def step(self, label):
        self.done += 1
        if not sys.stderr.isatty() or not self.total:
            return
        text = f"{label}: run {self.done} of {self.total}"
        if self.done < self.total:
            left = (time.monotonic() - self.since) / self.done * (self.total - self.done)
            text += f", about {left:.0f} s left"
        say(text)


class ProcessRunner:
    """Runs one program: each measurement a warm-up, then its timed runs one
    after another."""

    sides = ("run",)

    def __init__(self):
        self.progress = Progress()
        # Runs finished, and those kept although their launcher failed by
        # Open MPI's exit race.
        self.races = {"runs": 0, "kept": 0}
        # What the sweep has to say before it runs (of the load, of the
        # launcher's settings), said once its first run has been read: a sweep
        # that cannot start says its error alone. None once said.
        self.notices = []

    def notice(self, text):
        """Says text once the first run has been read (at once after it)."""
        if self.notices is None:
            say(text)
        else:
            self.notices.append(text)

    def begun(self):
        """The first run was read: what waited for it is said."""
        for text in self.notices or []:
            say(text)
        self.notices = None

    # -- processes: the only place one starts ------------------------------------

    def start(self, cmd, env=None, cpus=None):
        """The process of cmd, in a session of its own, on the processors cpus
        (a set) where given."""
        return started(cmd, env, cpus)

    def finish(self, process, watch=False):
        """Waits for a process; with watch, counts its threads while it runs."""
        team = None
        if watch:
            while process.poll() is None:
                seen = thread_count(process.pid)
                if seen is not None:
                    team = max(team or 0, seen)
                time.sleep(0.002)
        out, err = process.communicate()
        forget(process)
        return Outcome(out, err, process.returncode, team)

    def ask(self, cmd, timeout=30, cpus=None):
        """A short command's (status, standard output), as --version is asked,
        on the processors cpus where given; None where it cannot run."""
        try:
            process = self.start(cmd, cpus=cpus)
        except ReportError:
            return None
        try:
            out, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            forget(process)
            end_groups([process], 0)
            return None
        forget(process)
        return process.returncode, out

    # -- one run and what it said ---------------------------------------------------

    def seconds(self, cmd, outcome):
        """The tick clock's elapsed seconds of a finished run. A run whose
        launcher failed only by Open MPI's exit race is kept, and counted."""
        self.races["runs"] += 1
        if outcome.status != 0 and only_exit_race(outcome.status, outcome.out, outcome.err):
            self.races["kept"] += 1
        elif outcome.status != 0:
            detail = outcome.err.strip() or f"exit status {outcome.status}"
            raise ReportError(f"{shlex.join(cmd)} failed: {detail}")
        lines = outcome.out.splitlines()
        ticks = TICK_LINE.fullmatch(lines[2]) if len(lines) == 3 else None
        if ticks is None or not ESTIMATE_LINE.fullmatch(lines[0]):
            raise ReportError(f"cannot read the output of {shlex.join(cmd)}: {outcome.out!r}")
        # The raw millisecond readings are finer than the printed seconds.
        begin, end = int(ticks.group(2)), int(ticks.group(3))
        return ((end - begin) % 2**32) / 1000.0

    def time_run(self, cmd, env=None):
        """One run's seconds."""
        return self.seconds(cmd, self.finish(self.start(cmd, env)))

    def team_run(self, cmd, env, label, cpus=None):
        """One run of pibench, its team and its warnings; the sweep stops at
        once if it is too short to time. The team is the most threads the
        process was seen running; but pibench-mpi (given as --pibench) runs
        MPI's own threads beside its team, and says its team on its rank line
        instead (PIBENCH_MPI_RANK_LINES=1 in env)."""
        outcome = self.finish(self.start(cmd, env, cpus), watch=True)
        seconds = checked(label, self.seconds(cmd, outcome))
        said = [m for line in outcome.err.splitlines() if (m := RANK_LINE.fullmatch(line))]
        lines = said_lines(outcome)
        if said:
            return seconds, int(said[0].group(3)), lines
        return seconds, outcome.team_seen, lines

    def mpi_run(self, cmd, label, env, cpus=None):
        """One pibench-mpi run: its time, each rank's team, and what it said."""
        outcome = self.finish(self.start(cmd, env, cpus))
        seconds = checked(label, self.seconds(cmd, outcome))
        teams = {int(m.group(1)): int(m.group(3)) for line in outcome.err.splitlines()
                 if (m := RANK_LINE.fullmatch(line))}
        return seconds, [teams[k] for k in sorted(teams)], said_lines(outcome)

    def capacity_run(self, pibench, steps, processes, cpus):
        """Independent one-thread runs started together; the slowest one's time."""
        cmd = [str(pibench), str(steps), "1"]
        round_ = [self.start(cmd, cpus={cpus[k % len(cpus)]} if cpus else None)
                  for k in range(processes)]
        # Every one waited for before any is read: a failed one leaves none running.
        outcomes = [self.finish(p) for p in round_]
        return max(self.seconds(cmd, outcome) for outcome in outcomes)

    def race_warning(self):
        """What the sweep says of the runs it kept despite the exit race, or None."""
        kept, runs = self.races["kept"], self.races["runs"]
        if not kept:
            return None
        return (f"{kept} of the {runs} runs (warm-ups included) ended with Open MPI's exit race "
                "and were kept: the whole report had come, then the launcher failed with "
                "\"process rank N with PID 0 ... exiting improperly\", a fault of Open MPI 4.x, "
                "not of the run")

    # -- a measurement's runs -----------------------------------------------------------

    def plan(self, runs, measurements=None):
        """The sweep will make this many runs a side, in this many measurements."""
        self.progress.plan(runs * len(self.sides))

    def info(self, label):
        """What the runner records of a measurement beside its results."""
        return {}

    def measure(self, label, repeat, once, program, width=None):
        """{side: results}: a warm-up call of once(program), then `repeat`
        timed ones. width: the processors one run's team takes, or None."""
        once(program)
        self.begun()
        self.progress.step(f"{label}, warm-up")
        results = []
        for _ in range(repeat):
            results.append(once(program))
            self.progress.step(label)
        return {"run": results}


# A row's looks at its pairs, by their count: the pairs run in blocks up to
# each, and the row stops at the first look that decides it. Each look
# spends an equal share of the row's alpha, so that over all of them the
# chance of a wrong call stays within it, however the row stops.
LOOKS = (12, 18, 27, 40, 60, 90, 135, 200, 300)


class InterleavedRunner(ProcessRunner):
    """Runs base and new in pairs: for each measurement a warm-up pair, then
    pairs, each side's run back to back, the first of each pair base and new
    by turns or at random; or, with duet, both at once, each on its own half
    of the processors, the halves swapped from pair to pair, where the team
    fits in a half. With a repeat of None, pairs run until decide(base
    times, new times) gives a reason to stop (the row decided, or its runs
    too brief), or until the measurement's share of budget seconds would be
    overrun, looking after each count of LOOKS."""

    sides = ("base", "new")

    def __init__(self, programs, order="alternate", seed=None, budget=None, decide=None,
                 duet=False, processors=None, clock=time.monotonic):
        super().__init__()
        self.clock = clock
        self.programs, self.order, self.seed = programs, order, seed
        self.draw = random.Random(seed)
        # Which side ran first in each pair, in the order they ran ("both" in a duet).
        self.firsts = []
        self.budget, self.decide, self.duet = budget, decide, duet
        self.processors = sorted(processors if processors is not None
                                 else os.sched_getaffinity(0))
        self.spent, self.measurements_left = 0.0, 1
        self.infos = {}
        # With --order random, the firsts of the pairs to come: dealt a block at
        # a time, half each side's, so that within a row neither goes first more
        # than once more than the other.
        self.upcoming, self.odd_goes_to = [], "base"

    def plan(self, runs, measurements=None):
        super().plan(runs, measurements)
        self.measurements_left = measurements or 1

    def info(self, label):
        return {"interleaving": self.infos[label]} if label in self.infos else {}

    def halves(self):
        half = len(self.processors) // 2
        return set(self.processors[:half]), set(self.processors[half:2 * half])

    def fits(self, width):
        """Whether two teams of width fit side by side, each on its half."""
        return width is not None and 2 * width <= len(self.processors)

    def deal(self, pairs):
        """The firsts of the next `pairs` pairs, in random order."""
        if self.order != "random" or pairs <= 0:
            return
        block = ["base", "new"] * (pairs // 2)
        if pairs % 2:
            block.append(self.odd_goes_to)
            self.odd_goes_to = "new" if self.odd_goes_to == "base" else "base"
        self.draw.shuffle(block)
        self.upcoming += block

    def first_side(self):
        if self.order == "random":
            if not self.upcoming:
                self.deal(2)
            side = self.upcoming.pop(0)
        else:
            side = "base" if len(self.firsts) % 2 == 0 else "new"
        self.firsts.append(side)
        return side

    def pair(self, label, once, duet, results, warm):
        """One pair: its two runs, one after the other or at once."""
        if duet:
            halves = self.halves()
            # The halves change sides from pair to pair.
            turn = self.turn % 2
            self.turn += 1
            self.firsts.append("both")
            places = {"base": halves[turn], "new": halves[1 - turn]}
            values = together(once, self.programs, places)
            self.begun()
            for side in self.sides:
                if not warm:
                    results[side].append(values[side])
            self.progress.step(f"{label}, both" + (", warm-up" if warm else ""))
            return
        first = self.first_side()
        for side in (first, "new" if first == "base" else "base"):
            value = once(self.programs[side])
            self.begun()
            if not warm:
                results[side].append(value)
            self.progress.step(f"{label}, {side}" + (", warm-up" if warm else ""))

    def measure(self, label, repeat, once, program, width=None):
        began = self.clock()
        duet = self.duet and self.fits(width)
        results = {"base": [], "new": []}
        self.upcoming, self.turn = [], 0
        self.deal(1 + (repeat if repeat is not None else LOOKS[0]))
        self.pair(label, once, duet, results, True)
        stopped = "fixed"
        if repeat is not None:
            for _ in range(repeat):
                self.pair(label, once, duet, results, False)
        else:
            stopped = self.until_decided(label, once, duet, results, began)
        seconds = self.clock() - began
        self.spent += seconds
        self.measurements_left = max(1, self.measurements_left - 1)
        self.infos[label] = {"way": "duet" if duet else "alternate", "halves": self.fits(width),
                             "pairs": len(results["base"]), "seconds": round(seconds, 3),
                             "stopped": stopped}
        return results

    def until_decided(self, label, once, duet, results, began):
        """Pairs up to each look until the row is decided or its share of the
        budget would be overrun; how it stopped."""
        share = (self.budget - self.spent) / self.measurements_left
        for look, target in enumerate(LOOKS):
            short = False
            if look:
                self.deal(target - len(results["base"]))
            while len(results["base"]) < target:
                elapsed = self.clock() - began
                # The warm-up pair counts in the pace.
                pace = elapsed / (len(results["base"]) + 1)
                if elapsed + pace > share:
                    short = True
                    break
                self.pair(label, once, duet, results, False)
            reason, low, high = self.decide(*([seconds_of(v) for v in results[side]]
                                              for side in self.sides))
            self.say_look(label, results, low, high, share - (self.clock() - began))
            if reason:
                return reason
            if short:
                return "budget"
        return "looks"

    def say_look(self, label, results, low, high, left):
        """On a terminal: where the row stands after a look."""
        if not sys.stderr.isatty():
            return
        interval = "no interval yet" if low is None else f"{low:+.1%}..{high:+.1%} so far"
        say(f"{label}: {len(results['base'])} pairs, {interval}, "
            f"{max(left, 0):.0f} s of its share of the budget left")


def seconds_of(value):
    """The seconds of a run's result: the first of what team_run and mpi_run
    give, or the time itself."""
    return value[0] if isinstance(value, tuple) else value


def together(once, programs, places):
    """once(program, processors) for each side at the same time, in threads of
    their own; their results by side, or the first error."""
    values, errors = {}, []

    def run(side):
        try:
            values[side] = once(programs[side], places[side])
        except BaseException as error:  # re-raised below, in the caller's thread
            errors.append(error)
    threads = [threading.Thread(target=run, args=(side,)) for side in places]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return values

def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None
