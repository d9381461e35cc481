"""The one stand-in for every test of the scaling report.

A plan (a dict, kept as JSON) says what pibench or pibench-mpi does when
asked for STEPS THREADS: how long each run takes, by a table or by a law of
the run's number, side, threads and steps (with noise, drift and spikes);
which team it runs; what it says on standard error; whether it fails. The
same plan drives

- the stand-in program (place(folder, name), under any name: the name is
  its side), for tests that need whole processes;
- the launcher (place(folder, name, launch_main)), which plays mpirun, and
  may fail a whole run with Open MPI's exit race;
- gnuplot (place(folder, "gnuplot", gnuplot_main)), which keeps each script
  it is given and then draws it with the real gnuplot;
- FakeRunner and FakeInterleavedRunner, in-process runners that answer as
  the program would, without starting anything, for the sweep logic.

The report's commands run in-process with them: sweep(words, plan),
compare(words, plan) (with --run, its two sides the plan's) and
history(words) give a Ran (status, stdout, stderr, runner), the environment
cleaned of what a sweep records, sys.argv[0] the tool. SweepCase is a test
case with a scratch folder for them; recording_gnuplot(folder) the
environment in which the plot's gnuplot is the recorder; machine(load,
steal) the machine's readings. The result-document builders (CONTEXT,
base_times, thread_rows, result) and the times of a law (amdahl, gustafson,
law_times) are for compare's, the history's and the fit's tests.

Every run is recorded: its key ("STEPS THREADS", and " xRANKS" when
launched), its number among runs of that key (seq) and among all runs (n),
its side, its arguments, the OMP_ variables it saw, its affinity.

The plan's fields, all optional:
  mode          "ok", "fail" (status 3, "boom" on stderr) or "garbage"
  version       what --version prints, "{side}" replaced by the side
  times         {key: [ms of run seq 0, 1, ...]}; 1000 past the list's end
  law           a time for keys without a table: ms = base x the side's factor
                x (1 + drift n) x noise x spikes; base from by_threads
                {threads: ms}, else t1_ms / threads; noise (1 + cycle[n]), or
                exp(a normal draw of sigma), or exp(+-a draw from sample), the
                draws seeded by seed and n
                {"t1_ms", "by_threads", "factors": {side: f}, "drift",
                 "noise": {"cycle": [...]} or {"gauss": sigma, "seed": s}
                          or {"sample": [log deviations], "seed": s},
                 "spikes": [{"factor", "side", "threads", "n": [...]}]}
  team_cap      the most threads any team runs; key_caps: {key: cap}
  rank_teams    {key: [[team of each rank] for run seq 0, 1, ...]}
  last_rank_team  the last rank's team, where there are several
  helpers       threads besides the team (MPI's own), seen by a watcher
  sleep         seconds a stand-in process runs (default 0.01)
  warnings      {key: "text" (as pibench-mpi's warning) or [lines as they are]}
  rounds        {key: size}: processes of one round wait until all started
  exit_race     {launch number: "race", "race and more", "race cut short"}
  divider       what the divider probe prints ("divider: 0.320 ns a term (AVX2, 4
                lanes)"), for the in-process runners; none: no probe answers
  rank_group    the launcher runs the program as its child, in a process group
                of its own (as Open MPI runs a rank), and does not end it when
                it is itself ended
"""

import contextlib
import copy
import csv
import fcntl
import io
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from collections import namedtuple
from pathlib import Path
from types import SimpleNamespace
from unittest import mock

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
TOOLS = ROOT / "tools"
TOOL = TOOLS / "scaling-report"
# The environment variable that names a stand-in's plan file, and the one
# that names the real gnuplot.
PLAN_VARIABLE = "PIBENCH_STANDIN_PLAN"
GNUPLOT_VARIABLE = "PIBENCH_STANDIN_GNUPLOT"

if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

from pibench_report import bound  # noqa: E402,F401 (the tests' too)
from pibench_report.runner import InterleavedRunner, Outcome, ProcessRunner  # noqa: E402

# Open MPI 4.x's message when it takes a rank that finalized for one that did not.
EXIT_RACE = """\
--------------------------------------------------------------------------
mpirun has exited due to process rank 1 with PID 0 on
node node1 exiting improperly. There are three reasons this could occur:

1. this process did not call "init" before exiting, but others in
the job did.

You can avoid this message by specifying -quiet on the mpirun command line.
--------------------------------------------------------------------------
"""
WARM = 99999  # what a table's warm-up runs report; it must never count


# -- what a run does ----------------------------------------------------------------


def run_key(steps, threads, ranks=None):
    return f"{steps} {threads}" + (f" x{ranks}" if ranks else "")


def law_ms(law, n, side, threads, steps):
    """The time of run n of side at threads, by the plan's law."""
    by_threads = law.get("by_threads") or {}
    base = by_threads.get(str(threads))
    if base is None:
        base = law.get("t1_ms", 1000) / threads
    ms = base * (law.get("factors") or {}).get(side, 1.0) * (1 + law.get("drift", 0.0) * n)
    noise = law.get("noise") or {}
    if "cycle" in noise:
        ms *= 1 + noise["cycle"][n % len(noise["cycle"])]
    elif "gauss" in noise:
        # Lognormal, so that no run takes less than nothing.
        ms *= math.exp(random.Random(f"{noise.get('seed', 0)} {n}").gauss(0, noise["gauss"]))
    elif "sample" in noise:
        # A measured run's log deviation, drawn with either sign.
        draw = random.Random(f"{noise.get('seed', 0)} {n}")
        ms *= math.exp(draw.choice(noise["sample"]) * draw.choice((1, -1)))
    for spike in law.get("spikes") or []:
        if all(spike.get(k) in (None, v) for k, v in (("side", side), ("threads", threads))) \
                and n in spike.get("n", [n]):
            ms *= spike["factor"]
    return ms


def answer(plan, argv, seq, n, side, ranks, rank_lines):
    """What the program prints for argv: (stdout, stderr, status, team, ms)."""
    mode = plan.get("mode", "ok")
    if mode == "fail":
        return "", "boom\n", 3, None, 0
    if mode == "garbage":
        return "hello\n", "", 0, None, 0
    steps, threads = int(argv[0]), int(argv[1])
    key = run_key(steps, threads, ranks)
    cap = (plan.get("key_caps") or {}).get(key) or plan.get("team_cap", 1000)
    team = max(1, min(threads, cap))
    times = (plan.get("times") or {}).get(key)
    if times is not None:
        ms = times[seq] if seq < len(times) else 1000
    elif plan.get("law"):
        ms = round(law_ms(plan["law"], n, side, threads, steps))
    else:
        ms = 1000
    err = []
    # Started directly, pibench-mpi is one rank; last_rank_team cuts the last
    # rank's team alone, and rank_teams gives every rank's team of run seq.
    if rank_lines:
        count = int(ranks or 1)
        given = (plan.get("rank_teams") or {}).get(key, [])
        for k in range(count):
            cut = plan.get("last_rank_team") if k == count - 1 and k else None
            if seq < len(given):
                cut = given[seq][k]
            err.append(f"pibench-mpi: rank {k}: host fake, team {cut or team} of "
                       f"{max(threads, 1)}, processors 0-3")
    warning = (plan.get("warnings") or {}).get(key)
    err += [f"pibench-mpi: warning: {warning}"] if isinstance(warning, str) else warning or []
    return report_text(17, 17 + ms), "".join(line + "\n" for line in err), 0, team, ms


def report_text(begin, end, printed=None):
    """pibench's three lines, line 3 with the tick clock's raw readings (and
    the seconds it prints, by default theirs)."""
    if printed is None:
        printed = f"{(end - begin) / 1000:.2f}"
    return ("The value of PI is  3.141592653590\n"
            "The time to calculate PI was 4.00 seconds (1797599260, 1797599264)\n"
            f"The time to calculate PI was {printed} seconds ({begin}, {end})\n")


def version_answer(plan, side):
    if plan.get("version") is None:
        return None
    return plan["version"].replace("{side}", side) + "\n"


def split_launch(words):
    """A launcher's words: its own options, the rank count they give, and
    the program's command after them."""
    ranks = None
    k = 0
    while k < len(words) and words[k].startswith("-"):
        if words[k] == "-n":
            ranks = words[k + 1]
        elif words[k].startswith("--ntasks="):
            ranks = words[k].split("=", 1)[1]
        k += 2 if words[k] in ("-n", "--map-by", "--hostfile") else 1
    return words[:k], ranks, words[k:]


def race_ending(out, ending):
    """A launch that ends by Open MPI's exit race, as `ending` says."""
    lines = out.splitlines(keepends=True)
    err = EXIT_RACE
    if ending == "race and more":
        err += "[node1:4242] ORTE_ERROR_LOG: Not found in file odls.c\n"
    return "".join(lines[:2] if ending == "race cut short" else lines), err, 1


# -- the record of runs ------------------------------------------------------------------


class Record:
    """The counters and log of a plan's runs: in a folder, shared by
    processes under a lock, or in memory for the in-process runners."""

    def __init__(self, folder=None):
        self.folder = Path(folder) if folder else None
        self.counts, self.logs = {}, {}

    def _locked(self, change):
        if self.folder is None:
            return change(self.counts)
        with open(self.folder / "lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            path = self.folder / "counts.json"
            counts = json.loads(path.read_text()) if path.exists() else {}
            value = change(counts)
            path.write_text(json.dumps(counts))
            return value

    def number(self, key):
        """The next run of key: (its seq among key's runs, its n among all)."""
        def change(counts):
            seq, n = counts.get(key, 0), counts.get("", 0)
            counts[key], counts[""] = seq + 1, n + 1
            return seq, n
        return self._locked(change)

    def launch_number(self):
        return self._locked(lambda counts: counts.__setitem__(
            "launches", counts.get("launches", 0) + 1) or counts["launches"] - 1)

    def log(self, entry, name="calls"):
        if self.folder is None:
            self.logs.setdefault(name, []).append(entry)
            return
        with open(self.folder / "lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(self.folder / name, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def read(self, name="calls"):
        if self.folder is None:
            return self.logs.get(name, [])
        path = self.folder / name
        return [json.loads(line) for line in path.read_text().splitlines()] \
            if path.exists() else []


# -- the stand-in programs ------------------------------------------------------------------


def write_plan(folder, plan):
    """The plan file in folder, which also holds the record of its runs; the
    environment's variable that names it."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "plan.json").write_text(json.dumps(plan))
    return {PLAN_VARIABLE: str(folder / "plan.json")}


def place(folder, name, main=None):
    """An executable stand-in named name in folder, which runs main (the
    program's by default: a side's program is named base or new)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(f"#!{sys.executable}\nimport sys\nsys.path.insert(0, {str(HERE)!r})\n"
                    f"import fakes\nsys.exit(fakes.{(main or program_main).__name__}())\n")
    path.chmod(0o755)
    return path


def gnuplot_main():
    """gnuplot as the report runs it, its script kept beside the plan: a test
    draws it again as a table to see which points each series draws."""
    script = sys.stdin.read()
    folder = Path(os.environ[PLAN_VARIABLE]).parent
    with open(folder / "lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        n = len(list(folder.glob("gnuplot-*")))
        (folder / f"gnuplot-{n}").write_text(script)
    return subprocess.run([os.environ[GNUPLOT_VARIABLE]], input=script, text=True).returncode


def scripts(folder):
    """The gnuplot scripts kept in a plan's folder, in the order they ran."""
    return [p.read_text() for p in sorted(Path(folder).glob("gnuplot-*"),
                                          key=lambda p: int(p.name.split("-")[1]))]


def drawn(script, points=False, scratch=None):
    """A gnuplot script's series, by title: the x of each point it draws, or
    with points its (x, y). None without gnuplot."""
    gnuplot = os.environ.get(GNUPLOT_VARIABLE) or shutil.which("gnuplot")
    if gnuplot is None:
        return None
    with tempfile.TemporaryDirectory(dir=scratch) as folder:
        table = Path(folder) / "plot.table"
        lines = [line for line in script.splitlines()
                 if not line.startswith(("set terminal", "set output"))]
        subprocess.run([gnuplot], input="\n".join([f"set table '{table}'"] + lines), text=True,
                       check=True, capture_output=True, timeout=60)
        series, title = {}, None
        for line in table.read_text().splitlines():
            if line.startswith("# Curve title: "):
                title = line[len("# Curve title: "):].strip('"')
                series[title] = []
            elif line.strip() and not line.startswith("#") and line.split()[-1] != "u":
                x, y = map(float, line.split()[:2])
                series[title].append((x, y) if points else x)
    return series


def program_main():
    """The stand-in pibench or pibench-mpi."""
    plan_path = Path(os.environ[PLAN_VARIABLE])
    plan = json.loads(plan_path.read_text())
    record = Record(plan_path.parent)
    side = os.path.basename(sys.argv[0])
    argv = sys.argv[1:]
    if argv == ["--version"] and plan.get("version") is not None:
        sys.stdout.write(version_answer(plan, side))
        return 0
    if len(argv) < 2:
        sys.stderr.write(f"usage: {side} STEPS THREADS\n")
        return 2
    ranks = os.environ.get("PIBENCH_STANDIN_RANKS")
    key = run_key(int(argv[0]), int(argv[1]), ranks)
    seq, n = record.number(key)
    together = wait_for_round(plan, record, key, seq)
    out, err, status, team, _ = answer(plan, argv, seq, n, side, ranks,
                                       os.environ.get("PIBENCH_MPI_RANK_LINES") == "1")
    # The team, and the helpers a library runs, as threads a watcher counts.
    stop = threading.Event()
    threads = [threading.Thread(target=stop.wait)
               for _ in range((team or 1) - 1 + plan.get("helpers", 0))]
    for t in threads:
        t.start()
    begin = time.time()
    time.sleep(plan.get("sleep", 0.01))
    stop.set()
    for t in threads:
        t.join()
    record.log({"key": key, "seq": seq, "n": n, "side": side, "argv": argv, "ranks": ranks,
                "begin": begin, "end": time.time(), "together": together,
                "omp": {k: v for k, v in os.environ.items() if k.startswith("OMP_")},
                "affinity": sorted(os.sched_getaffinity(0))
                if hasattr(os, "sched_getaffinity") else None})
    sys.stdout.write(out)
    sys.stderr.write(err)
    return status


def wait_for_round(plan, record, key, seq):
    """Processes that must run together wait, for a generous while, until
    every one of their round has started: a start that is merely slow still
    meets the others, and runs one after another never do."""
    size = (plan.get("rounds") or {}).get(key)
    if not size:
        return None
    mark = record.folder / ("started-" + key.replace(" ", "-") + "-{}")
    Path(str(mark).format(seq)).touch()
    first = seq // size * size
    deadline = time.time() + 20
    while time.time() < deadline:
        if all(Path(str(mark).format(first + j)).exists() for j in range(size)):
            return True
        time.sleep(0.01)
    return False


def launch_main():
    """The stand-in launcher: records its words and environment, drops its
    own options and runs the rest, the ranks in PIBENCH_STANDIN_RANKS."""
    plan_path = Path(os.environ[PLAN_VARIABLE])
    plan = json.loads(plan_path.read_text())
    record = Record(plan_path.parent)
    number = record.launch_number()
    record.log({"words": sys.argv[1:],
                "env": {k: v for k, v in os.environ.items()
                        if k.startswith(("OMPI_MCA_", "OMP_"))}}, "launches")
    _, ranks, command = split_launch(sys.argv[1:])
    if ranks is not None:
        os.environ["PIBENCH_STANDIN_RANKS"] = ranks
    if plan.get("rank_group"):
        return subprocess.run(command, preexec_fn=os.setpgrp).returncode
    ending = (plan.get("exit_race") or {}).get(str(number))
    if ending:
        run = subprocess.run(command, stdout=subprocess.PIPE, text=True)
        out, err, status = race_ending(run.stdout, ending)
        sys.stdout.write(out)
        sys.stderr.write(err)
        return status
    os.execv(command[0], command)


# -- the in-process runners ----------------------------------------------------------------


class Fake:
    """A runner that answers as the plan's program would, starting nothing.
    Programs are known by name: any command whose program is not in
    `launchers` is the program; a launcher's words are read as the stand-in
    launcher reads them."""

    def __init__(self, plan, *args, launchers=("mpirun", "srun", "launch"), **kwargs):
        # A clock that runs with the runs: each adds its time when it finishes.
        self.now = 0.0
        super().__init__(*args, **kwargs)
        self.stand_in_plan, self.record, self.launchers = plan, Record(), launchers
        self.started = []

    def fake_clock(self):
        return self.now

    def start(self, cmd, env=None, cpus=None):
        env = dict(os.environ if env is None else env)
        plan = self.stand_in_plan
        ending = None
        if os.path.basename(cmd[0]) in self.launchers:
            number = len(self.record.read("launches"))
            self.record.log({"words": cmd[1:], "env": {
                k: v for k, v in env.items() if k.startswith(("OMPI_MCA_", "OMP_"))}},
                "launches")
            _, ranks, command = split_launch(cmd[1:])
            ending = (plan.get("exit_race") or {}).get(str(number))
        else:
            ranks, command = None, cmd
        side = os.path.basename(command[0])
        key = run_key(int(command[1]), int(command[2]), ranks)
        seq, n = self.record.number(key)
        out, err, status, team, ms = answer(plan, command[1:], seq, n, side, ranks,
                                            env.get("PIBENCH_MPI_RANK_LINES") == "1")
        if ending:
            out, err, status = race_ending(out, ending)
        self.record.log({"key": key, "seq": seq, "n": n, "side": side, "argv": command[1:],
                         "ranks": ranks, "cpus": sorted(cpus) if cpus is not None else None,
                         "omp": {k: v for k, v in env.items() if k.startswith("OMP_")}})
        process = {"outcome": Outcome(out, err, status, None), "team": team, "done": False,
                   "seconds": ms / 1000}
        self.started.append(process)
        return process

    def finish(self, process, watch=False):
        process["done"] = True
        self.now += process["seconds"]
        outcome = process["outcome"]
        seen = (process["team"] or 1) + self.stand_in_plan.get("helpers", 0) if watch else None
        return outcome._replace(team_seen=seen)

    def ask(self, cmd, timeout=30, cpus=None):
        """--version as the plan says; the divider probe's line from the
        plan's "divider" (the processor it was pinned to kept)."""
        if os.path.basename(cmd[0]) == "pibench-divider-probe":
            self.record.log({"probe": cmd[0], "cpus": sorted(cpus or [])}, "probes")
            text = self.stand_in_plan.get("divider")
            return (0, text + "\n") if text else (2, "")
        text = version_answer(self.stand_in_plan, os.path.basename(cmd[0]))
        return (0, text) if cmd[1:] == ["--version"] and text is not None else (2, "")

    def calls(self):
        return self.record.read()


class FakeRunner(Fake, ProcessRunner):
    pass


class FakeInterleavedRunner(Fake, InterleavedRunner):
    """Its budget runs on the fake clock: the runs' own times, added up (a
    duet's two runs at once count twice)."""

    def __init__(self, plan, programs, order="alternate", seed=None, **kwargs):
        kwargs.setdefault("processors", list(range(8)))
        super().__init__(plan, programs, order, seed, clock=self.fake_clock, **kwargs)


# -- result documents, as a sweep writes them ------------------------------------------------


CONTEXT = {
    "schema_version": 1, "date": "2026-12-19T03:00:00Z", "host": "node7",
    "kernel": "Linux 6.1.0-28-amd64 x86_64",
    "processor": {"model": "AMD EPYC", "online": 15, "affinity": "0-14"},
    "governor": None,
    "load_average": {"before": [0.5, 0.6, 0.7], "after": [0.6, 0.6, 0.7]},
    "program": {"path": "build/release/pibench", "version": "1.0.0 (git 76c3556)",
                "compiler": "GCC 12.2.0", "openmp_runtime": "libgomp 12.2.0 (OpenMP 201511)",
                "block_sum": "AVX2 lanes"},
    "mpi_library": None, "launcher": None, "dynamic": True, "environment": {}, "slurm": {},
    "command": "tools/scaling-report --steps 1000000 --repeat 9",
}
STEPS = 1000000


def median(values):
    return statistics.median(values)


def base_times(threads, runs=9):
    """Distinct times at the tick clock's millisecond: 0.8 s / threads, spread by 1% a run."""
    return [round(0.8 / threads * (1 + 0.01 * j), 3) for j in range(runs)]


def scaled(times, factor):
    return [round(t * factor, 3) for t in times]


def thread_rows(factors, runs=9, teams=None):
    """A thread sweep's rows: for each threads count, base_times scaled by its factor."""
    rows = []
    for threads, factor in factors.items():
        times = scaled(base_times(threads, runs), factor)
        team = (teams or {}).get(threads, threads)
        rows.append({"threads": threads, "team": team, "median_s": median(times),
                     "min_s": min(times), "max_s": max(times), "times": times})
    return rows


def result(rows, sweep=None, steps=STEPS, context=CONTEXT, **top):
    """A result document of rows, with a context unless it is None."""
    document = {"command": "tools/scaling-report", "program": "build/release/pibench",
                "steps": steps, "repeat": len(rows[0]["times"]), **top, "results": rows}
    if sweep is not None:
        document["sweep"] = sweep
    if context is not None:
        document["context"] = copy.deepcopy(context)
        document["warnings"] = []
    return document


def clean_environment(env=None):
    """The caller's environment without the variables a sweep records or is
    steered by, so that the tests see only their own."""
    env = dict(os.environ if env is None else env)
    for k in [k for k in env if k.startswith(("OMP_", "KMP_", "GOMP_", "SLURM_", "OMPI_MCA_"))]:
        del env[k]
    return env


def machine(load=0.0, steal=0.0):
    """A machine's readings as a sweep takes them, before and after: its
    three load averages (one load, or three), and processor times whose
    share of steal is steal."""
    loads = list(load) if isinstance(load, (list, tuple)) else [load] * 3
    calls = []

    def readings():
        calls.append(None)
        total = 100000 * len(calls)
        return {"loads": loads, "load": loads[2], "times": (total, round(total * steal))}
    return readings


# -- the report run in-process --------------------------------------------------------------

Ran = namedtuple("Ran", "status stdout stderr runner")


@contextlib.contextmanager
def in_folder(folder):
    if folder is None:
        yield
        return
    here = os.getcwd()
    os.chdir(folder)
    try:
        yield
    finally:
        os.chdir(here)


def run_command(main, env=None, cwd=None):
    """main() as the tool runs it: sys.argv[0] the tool itself, the caller's
    environment less what a sweep records (clean_environment) with env over
    it, in cwd; its standard output and error kept. (status, out, err): a
    usage error's SystemExit gives its status."""
    out, err = io.StringIO(), io.StringIO()
    with mock.patch.dict(os.environ, {**clean_environment(), **(env or {})}, clear=True), \
            mock.patch.object(sys, "argv", [str(TOOL)]), in_folder(cwd), \
            contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = main()
        except SystemExit as done:
            status = done.code
    return status, out.getvalue(), err.getvalue()


def sweep(words, plan=None, runner=None, load=0.0, steal=0.0, **options):
    """scaling-report WORDS in-process: FakeRunner(plan) runs it (or runner),
    on a machine of fakes.machine(load, steal)."""
    from pibench_report.commands import sweep as command
    runner = runner if runner is not None else FakeRunner(plan or {})
    status, out, err = run_command(lambda: command.main([str(w) for w in words], runner=runner,
                                                        machine=machine(load, steal)), **options)
    return Ran(status, out, err, runner)


def interleaving(main, words, plan, load, steal, options):
    """main(argv, runner_of, machine) in-process, the two programs it runs the
    plan's, by a FakeInterleavedRunner (the Ran's runner)."""
    made = []

    def runner_of(programs, order, seed, **run_options):
        made.append(FakeInterleavedRunner(plan or {}, programs, order, seed, **run_options))
        return made[-1]
    status, out, err = run_command(lambda: main(
        [str(w) for w in words], runner_of=runner_of, machine=machine(load, steal)), **options)
    return Ran(status, out, err, made[0] if made else None)


def compare(words, plan=None, load=0.0, steal=0.0, **options):
    """scaling-report compare WORDS in-process; with --run, its two programs
    are the plan's."""
    from pibench_report.commands import compare as command
    return interleaving(command.main, words, plan, load, steal, options)


def history(words, plan=None, load=0.0, steal=0.0, **options):
    """scaling-report history WORDS in-process; check --confirm's two programs
    are the plan's."""
    from pibench_report.commands import history as command
    return interleaving(command.main, words, plan, load, steal, options)


def recording_gnuplot(folder):
    """The environment in which the report's gnuplot is the recorder placed in
    folder, which keeps each script there (scripts(folder) reads them back);
    None where gnuplot is not installed."""
    real = os.environ.get(GNUPLOT_VARIABLE) or shutil.which("gnuplot")
    if real is None:
        return None
    env = write_plan(folder, {})
    place(Path(folder) / "bin", "gnuplot", gnuplot_main)
    env.update({GNUPLOT_VARIABLE: real,
                "PATH": f"{Path(folder) / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}"})
    return env


class SweepCase(unittest.TestCase):
    """Sweeps run in-process: a scratch folder, its out/, and the sweep of
    words over the program and launcher named there (which need not exist:
    the runner is a FakeRunner)."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="report-test-"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.out = self.dir / "out"
        self.program = self.dir / "pibench"
        self.launcher = self.dir / "launch"

    def run_sweep(self, *words, load=0.0, steal=0.0, cwd=None, env=None, runner=None, **plan):
        """The sweep of --pibench PROGRAM --out OUT WORDS, with plan's fields:
        its status, output (the fit's lines apart), runs and launches."""
        ran = sweep(["--pibench", self.program, "--out", self.out, *words], plan, runner=runner,
                    load=load, steal=steal, cwd=cwd, env=env)
        lines = ran.stdout.splitlines(keepends=True)
        fitted = ("fit: ", "no fit: ")
        return SimpleNamespace(
            status=ran.status, stderr=ran.stderr,
            stdout="".join(line for line in lines if not line.startswith(fitted)),
            fit_lines=[line.rstrip("\n") for line in lines if line.startswith(fitted)],
            calls=ran.runner.calls() if isinstance(ran.runner, Fake) else None,
            launches=ran.runner.record.read("launches") if isinstance(ran.runner, Fake) else None,
            runner=ran.runner)

    def plotting(self):
        """The environment in which the sweep's gnuplot is the recorder;
        without gnuplot the test skips (on CI it fails)."""
        env = recording_gnuplot(self.dir / "plots")
        if env is None:
            self.assertFalse(os.environ.get("CI"), "gnuplot is not installed")
            self.skipTest("gnuplot is not installed")
        return env

    def drawn(self, points=False):
        """The last plot recorded, as drawn() reads it."""
        found = scripts(self.dir / "plots")
        self.assertTrue(found, "gnuplot did not run")
        return drawn(found[-1], points, scratch=self.dir)

    def document(self, name="scaling.json"):
        return json.loads((self.out / name).read_text())

    def rows(self, name="scaling.csv"):
        return list(csv.DictReader(io.StringIO((self.out / name).read_text())))


# -- times that follow a law --------------------------------------------------------------

# One thread's time, and per row five timed runs spread by up to 3% either way,
# the same every time.
T1_S = 0.4


def amdahl(f, cost=0.0):
    """T(P) = T1 (f + (1 - f) / P), plus `cost` seconds a thread."""
    return lambda p: T1_S * (f + (1 - f) / p) + cost * p


def gustafson(s, cost=0.0):
    """The times whose scaled speedup P T(1) / T(P) is s + (1 - s) P."""
    return lambda p: T1_S * p / (s + (1 - s) * p) + cost * p


def law_times(law, counts, weak, steps):
    """A plan's times for a sweep of counts: a warm-up, then five runs a row."""
    spread = random.Random(7)
    return {run_key(steps * p if weak else steps, p):
            [WARM] + [round(law(p) * 1000 * (1 + spread.uniform(-0.03, 0.03))) for _ in range(5)]
            for p in counts}
