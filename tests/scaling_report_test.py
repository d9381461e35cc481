"""Tests of tools/scaling-report against a fake pibench whose timings, team
sizes and start and end times are known."""

import csv
import io
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

from mpi_launch import fake_load

TOOL = Path(__file__).resolve().parent.parent / "tools" / "scaling-report"
# Set by CTest: the real pibench, the preloadable fake load average, and the
# OpenMP runtime (libgomp cuts teams by the 15-minute load).
PIBENCH = os.environ.get("PIBENCH", "")
FAKE_LOADAVG = os.environ.get("PIBENCH_FAKE_LOADAVG", "")
STEAL_WARNING = "the hypervisor ran other work in "
OPENMP = os.environ.get("PIBENCH_OPENMP", "")

# The fake numbers its runs per (steps, threads) and reports, for run j,
# FAKE_TIMES["steps threads"][j] milliseconds (1000 past the list's end).
# It runs min(threads, FAKE_TEAM_CAP or FAKE_KEY_CAPS[key]) threads for FAKE_SLEEP seconds, and
# records what it was given and when it ran.
FAKE = textwrap.dedent("""\
    #!{python}
    import fcntl, json, os, sys, threading, time
    state = os.environ["FAKE_STATE"]
    mode = os.environ.get("FAKE_MODE", "ok")
    if mode == "fail":
        sys.stderr.write("boom\\n")
        sys.exit(3)
    if mode == "garbage":
        print("hello")
        sys.exit(0)
    if sys.argv[1:] == ["--version"] and os.environ.get("FAKE_VERSION"):
        print(os.environ["FAKE_VERSION"])
        sys.exit(0)
    steps, threads = int(sys.argv[1]), int(sys.argv[2])
    # Launched as pibench-mpi, the launcher says how many ranks.
    ranks = os.environ.get("FAKE_RANKS")
    key = f"{{steps}} {{threads}}" + (f" x{{ranks}}" if ranks else "")
    with open(os.path.join(state, "lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        counter = os.path.join(state, "count-" + key.replace(" ", "-"))
        seq = int(open(counter).read()) if os.path.exists(counter) else 0
        open(counter, "w").write(str(seq + 1))
    # Processes that must run together wait, for a generous while, until
    # every one of their round has started: a start that is merely slow
    # still meets the others, and runs one after another never do.
    together = None
    round_size = json.loads(os.environ.get("FAKE_ROUNDS", "{{}}")).get(key)
    if round_size:
        mark = os.path.join(state, "started-" + key.replace(" ", "-") + "-{{}}")
        open(mark.format(seq), "w").close()
        first = seq // round_size * round_size
        deadline = time.time() + 20
        together = False
        while time.time() < deadline and not together:
            together = all(os.path.exists(mark.format(first + j)) for j in range(round_size))
            time.sleep(0.01)
    begin = time.time()
    cap = json.loads(os.environ.get("FAKE_KEY_CAPS", "{{}}")).get(key)
    team = max(1, min(threads, cap or int(os.environ.get("FAKE_TEAM_CAP", "1000"))))
    stop = threading.Event()
    # The team, and FAKE_HELPERS threads of a library's own, as MPI runs.
    helpers = [threading.Thread(target=stop.wait)
               for _ in range(team - 1 + int(os.environ.get("FAKE_HELPERS", "0")))]
    for h in helpers:
        h.start()
    time.sleep(float(os.environ.get("FAKE_SLEEP", "0.01")))
    stop.set()
    for h in helpers:
        h.join()
    end = time.time()
    times = json.loads(os.environ.get("FAKE_TIMES", "{{}}")).get(key, [])
    ms = times[seq] if seq < len(times) else 1000
    affinity = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    record = dict(key=key, seq=seq, begin=begin, end=end, affinity=affinity, together=together,
                  omp={{k: v for k, v in os.environ.items() if k.startswith("OMP_")}},
                  ranks=ranks,
                  argv=sys.argv[1:])
    with open(os.path.join(state, "lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(os.path.join(state, "calls"), "a") as f:
            f.write(json.dumps(record) + "\\n")
    start = 17
    # Started directly, pibench-mpi is one rank; FAKE_LAST_RANK_TEAM cuts the last
    # rank's team alone, and FAKE_RANK_TEAMS[key][seq] gives every rank's team of run seq.
    if os.environ.get("PIBENCH_MPI_RANK_LINES") == "1":
        count = int(ranks or 1)
        given = json.loads(os.environ.get("FAKE_RANK_TEAMS", "{{}}")).get(key, [])
        for k in range(count):
            cut = os.environ.get("FAKE_LAST_RANK_TEAM") if k == count - 1 and k else None
            if seq < len(given):
                cut = given[seq][k]
            sys.stderr.write(f"pibench-mpi: rank {{k}}: host fake, team {{cut or team}} of "
                             f"{{max(threads, 1)}}, processors 0-3\\n")
    # A warning of pibench-mpi's, or the program's lines as they are.
    warning = json.loads(os.environ.get("FAKE_WARNINGS", "{{}}")).get(key)
    lines = [f"pibench-mpi: warning: {{warning}}"] if isinstance(warning, str) else warning
    for line in lines or []:
        sys.stderr.write(line + "\\n")
    print("The value of PI is  3.141592653590")
    print("The time to calculate PI was 4.00 seconds (1797599260, 1797599264)")
    print(f"The time to calculate PI was {{ms / 1000:.2f}} seconds ({{start}}, {{start + ms}})")
""")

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

# An MPI launcher for the fake: records its arguments, drops its own
# options and runs the rest. FAKE_EXIT_RACE maps launches, by number from 0,
# to how each ends: "race" fails it with Open MPI's exit race after the whole
# run, "race and more" adds another error, "race cut short" loses line 3.
LAUNCHER = textwrap.dedent("""\
    #!{python}
    import json, os, subprocess, sys
    launches = os.path.join(os.environ["FAKE_STATE"], "launches")
    number = len(open(launches).readlines()) if os.path.exists(launches) else 0
    with open(launches, "a") as f:
        f.write(" ".join(sys.argv[1:]) + "\\n")
    with open(os.path.join(os.environ["FAKE_STATE"], "launch-env"), "a") as f:
        f.write(json.dumps({{k: v for k, v in os.environ.items()
                            if k.startswith(("OMPI_MCA_", "OMP_"))}}) + "\\n")
    args = sys.argv[1:]
    while args and args[0].startswith("-"):
        if args[0] == "-n":
            os.environ["FAKE_RANKS"] = args[1]
        elif args[0].startswith("--ntasks="):
            os.environ["FAKE_RANKS"] = args[0].split("=", 1)[1]
        args = args[2:] if args[0] in ("-n", "--map-by", "--hostfile") else args[1:]
    ending = json.loads(os.environ.get("FAKE_EXIT_RACE", "{{}}")).get(str(number))
    if ending:
        run = subprocess.run(args, stdout=subprocess.PIPE, text=True)
        out = run.stdout.splitlines(keepends=True)
        sys.stdout.write("".join(out[:2] if ending == "race cut short" else out))
        sys.stderr.write({race!r})
        if ending == "race and more":
            sys.stderr.write("[node1:4242] ORTE_ERROR_LOG: Not found in file odls.c\\n")
        sys.exit(1)
    os.execv(args[0], args)
""")

# gnuplot as the tool runs it, its script kept: the test redraws it as a table
# to see which points each series draws.
GNUPLOT = textwrap.dedent("""\
    #!{python}
    import os, subprocess, sys
    script = sys.stdin.read()
    state = os.environ["FAKE_STATE"]
    n = len([f for f in os.listdir(state) if f.startswith("gnuplot-")])
    with open(os.path.join(state, f"gnuplot-{{n}}"), "w") as f:
        f.write(script)
    sys.exit(subprocess.run([{gnuplot!r}], input=script, text=True).returncode)
""")

STEPS = 1200
WARM = 99999  # what the warm-up runs report; it must never count
# Team runs: a warm-up, then five timed runs per thread count.
TEAM_TIMES = {1: [4000, 4100, 3900, 4050, 3950], 2: [2000, 2100, 1900, 2000, 2000],
              4: [1250, 1000, 1300, 1250, 1200]}
# Capacity runs: per thread count P, five rounds of P processes of
# ceil(STEPS / P) steps; the slowest of each round counts.
CAPACITY_ROUNDS = {1: [[4000], [4020], [3980], [4000], [4010]],
                   2: [[1900, 2010], [2000, 1950], [1990, 2030], [2100, 1800], [2020, 2000]],
                   4: [[900, 1000, 950, 1010], [1000, 990, 980, 970], [1020, 1000, 1000, 990],
                       [990, 1040, 1000, 1000], [1000, 1000, 1005, 995]]}


def fake_times():
    times = {f"{STEPS} {p}": [WARM] + t for p, t in TEAM_TIMES.items()}
    for p, rounds in CAPACITY_ROUNDS.items():
        key = f"{-(-STEPS // p)} 1"
        times.setdefault(key, [])
        if p == 1:  # the same command as the one-thread team runs, after them
            times[key] = times[key][:]
        times[key] += [WARM] * p + [ms for r in rounds for ms in r]
    return times


def median(values):
    s = sorted(values)
    return s[len(s) // 2]


# What the sweep of 1, 2 and 4 threads must give: medians in seconds.
TEAM_MEDIANS = {p: median(t) / 1000 for p, t in TEAM_TIMES.items()}
CAPACITY_MEDIANS = {p: median([max(r) for r in rounds]) / 1000
                    for p, rounds in CAPACITY_ROUNDS.items()}

CSV = (
    "threads,team,median_s,min_s,max_s,speedup,efficiency,capacity_s,capacity_speedup,"
    "runtime_overhead\n"
    "1,1,4.000,3.900,4.100,1.000,1.000,4.000,1.000,0.000\n"
    "2,2,2.000,1.900,2.100,2.000,1.000,2.020,1.980,-0.010\n"
    "4,4,1.250,1.000,1.300,3.200,0.800,1.010,3.960,0.238\n"
)


# Stand-ins for a program whose times follow a law: one thread's time T1, and
# per row five timed runs spread by up to 3% either way, the same every time.
T1_S = 0.4


def amdahl(f, cost=0.0):
    """T(P) = T1 (f + (1 - f) / P), plus `cost` seconds a thread."""
    return lambda p: T1_S * (f + (1 - f) / p) + cost * p


def gustafson(s, cost=0.0):
    """The times whose scaled speedup P T(1) / T(P) is s + (1 - s) P."""
    return lambda p: T1_S * p / (s + (1 - s) * p) + cost * p


def law_times(law, counts, weak):
    spread = random.Random(7)
    return {f"{STEPS * p if weak else STEPS} {p}":
            [WARM] + [round(law(p) * 1000 * (1 + spread.uniform(-0.03, 0.03))) for _ in range(5)]
            for p in counts}


def load_tool():
    sys.path.insert(0, str(TOOL.parent))
    from pibench_report import doubts
    return doubts


class ScalingReport(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="scaling-report-test-"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.state = self.dir / "state"
        self.state.mkdir()
        self.out = self.dir / "out"
        self.fake = self.dir / "pibench"
        self.fake.write_text(FAKE.format(python=sys.executable))
        self.fake.chmod(0o755)

    def tool_env(self, mode="ok", path=None, times=None, load=0, extra=None, **fake_env):
        env = dict(os.environ, FAKE_STATE=str(self.state), FAKE_MODE=mode,
                   FAKE_TIMES=json.dumps(fake_times() if times is None else times),
                   **{f"FAKE_{k.upper()}": str(v) for k, v in fake_env.items()})
        for k in [k for k in env if k.startswith(("OMP_", "KMP_", "GOMP_", "SLURM_",
                                                  "OMPI_MCA_"))]:
            del env[k]
        if FAKE_LOADAVG:
            # The tool's own reading of the load, too, is the test's.
            env = fake_load(env, FAKE_LOADAVG, load)
        if path is not None:
            env["PATH"] = path
        elif shutil.which("gnuplot"):
            recorder = self.dir / "gnuplot-bin"
            if not recorder.exists():
                recorder.mkdir()
                (recorder / "gnuplot").write_text(
                    GNUPLOT.format(python=sys.executable, gnuplot=shutil.which("gnuplot")))
                (recorder / "gnuplot").chmod(0o755)
            env["PATH"] = f"{recorder}{os.pathsep}{env['PATH']}"
        env.update(extra or {})
        return env

    def run_tool(self, *args, pibench=None, cwd=None, **options):
        cmd = [sys.executable, str(TOOL), "--pibench", str(pibench or self.fake),
               "--out", str(self.out), *args]
        result = subprocess.run(cmd, capture_output=True, text=True,
                                env=self.tool_env(**options), timeout=120, cwd=cwd)
        # The steal time is the host's, as the load would be without the fake:
        # its warning is not the test's (its rule is tested in TrustWarnings).
        result.stdout = "".join(line for line in result.stdout.splitlines(keepends=True)
                                if not line.startswith(f"warning: {STEAL_WARNING}"))
        # The fit's lines, last, are its tests' own.
        lines = result.stdout.splitlines(keepends=True)
        result.fit_lines = [line.rstrip("\n") for line in lines
                            if line.startswith(("fit: ", "no fit: "))]
        result.stdout = "".join(line for line in lines
                                if not line.startswith(("fit: ", "no fit: ")))
        return result

    def document(self, name="scaling.json"):
        document = json.loads((self.out / name).read_text())
        if "warnings" in document:
            document["warnings"] = [w for w in document["warnings"]
                                    if not w.startswith(STEAL_WARNING)]
        return document

    def warnings(self, document):
        """The document's warnings, less the load's where the load is not the test's."""
        return [w for w in document["warnings"]
                if FAKE_LOADAVG or not w.startswith("the 15-minute load")]

    def calls(self):
        path = self.state / "calls"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def drawn(self, points=False):
        """The last plot, series by title: the x of each point it draws, or
        with points its (x, y)."""
        scripts = sorted(self.state.glob("gnuplot-*"), key=lambda p: int(p.name.split("-")[1]))
        if not scripts:
            self.assertFalse(os.environ.get("CI"), "gnuplot did not run")
            self.skipTest("gnuplot is not installed")
        table = self.dir / "plot.table"
        lines = [line for line in scripts[-1].read_text().splitlines()
                 if not line.startswith(("set terminal", "set output"))]
        subprocess.run(["gnuplot"], input="\n".join([f"set table '{table}'"] + lines),
                       text=True, check=True, capture_output=True, timeout=60)
        series, title = {}, None
        for line in table.read_text().splitlines():
            if line.startswith("# Curve title: "):
                title = line[len("# Curve title: "):].strip('"')
                series[title] = []
            elif line.strip() and not line.startswith("#") and line.split()[-1] != "u":
                x, y = map(float, line.split()[:2])
                series[title].append((x, y) if points else x)
        return series

    def rows(self):
        return list(csv.DictReader(io.StringIO((self.out / "scaling.csv").read_text())))

    def test_table_csv_json_and_plot(self):
        # Run from the folder that holds everything: no path of it may be recorded.
        result = self.run_tool("--steps", str(STEPS), "--threads", "1,2,4", "--repeat", "5",
                               cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.out / "scaling.csv").read_text(), CSV)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["threads", "team", "median", "s", "min", "s", "max",
                                            "s", "speedup", "efficiency", "serial", "f",
                                            "capacity", "s", "capacity", "x", "overhead"])
        # Karp-Flatt at 4 threads: (1/3.2 - 1/4) / (1 - 1/4).
        self.assertEqual(lines[3].split(), ["4", "4", "1.250", "1.000", "1.300", "3.20", "80.0%",
                                            "0.083", "1.010", "3.96", "23.8%"])
        self.assertEqual(len(lines), 4, result.stdout)  # no short team, no warning

        document = self.document()
        self.assertEqual(document["steps"], STEPS)
        self.assertEqual(document["repeat"], 5)
        self.assertEqual(document["program"], "pibench")
        self.assertEqual(document["sweep"], "threads")
        self.assertEqual(document["mode"], "strong")
        self.assertEqual([r["steps"] for r in document["results"]], [STEPS] * 3)
        self.assertEqual(document["fit"]["model"], "amdahl")
        self.assertEqual(self.warnings(document), [])
        for name in ("scaling.json", "scaling.csv"):
            self.assertNotIn(str(self.dir), (self.out / name).read_text())
            self.assertNotIn(str(self.dir.resolve()), (self.out / name).read_text())
        command = document["command"].split()
        self.assertEqual(command[1:], ["--pibench", "pibench", "--out", "out", "--steps",
                                       str(STEPS), "--threads", "1,2,4", "--repeat", "5"])
        self.assertFalse(command[0].startswith("/"), command[0])
        self.assertTrue(document["capacity"])
        self.assertGreaterEqual(document["processor"]["count"], 1)
        self.assertTrue(document["processor"]["model"])
        self.assertEqual(set(document["load_15min"]), {"before", "after"})
        self.assertEqual(document["omp_environment"], {})
        results = document["results"]
        self.assertEqual([r["threads"] for r in results], [1, 2, 4])
        for r in results:
            p = r["threads"]
            self.assertEqual(r["times"], [ms / 1000 for ms in TEAM_TIMES[p]])
            self.assertEqual(r["capacity_times"], [max(rd) / 1000 for rd in CAPACITY_ROUNDS[p]])
            self.assertAlmostEqual(r["median_s"], TEAM_MEDIANS[p])
            self.assertAlmostEqual(r["capacity_s"], CAPACITY_MEDIANS[p])
            self.assertAlmostEqual(r["capacity_speedup"], TEAM_MEDIANS[1] / CAPACITY_MEDIANS[p])
            self.assertAlmostEqual(r["runtime_overhead"],
                                   TEAM_MEDIANS[p] / CAPACITY_MEDIANS[p] - 1.0)
            self.assertIs(r["short"], False)

        # Off a terminal, no progress: a log holds what the sweep found.
        self.assertNotRegex(result.stderr, r"run \d+ of \d+")
        if shutil.which("gnuplot") is None and not os.environ.get("CI"):
            self.skipTest("gnuplot is not installed")
        png = self.out / "scaling.png"
        self.assertTrue(png.exists(), result.stderr)
        self.assertEqual(png.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_the_fit_recovers_the_law(self):
        # Stand-ins whose times follow a law, with idle threads for the team the
        # report counts: what the fit finds, and what it says of a poor one.
        counts = [1, 2, 4, 8]
        poor = (r"^fit: poor fit: the residuals grow with P \(.*\+\d+\.\d% at 8 threads, of "
                r"the fitted time\)")
        cases = (
            # law, weak, assessment, serial fraction (None: not the law's), the note
            (amdahl(0.2), False, "good", 0.2, None),
            (gustafson(0.2), True, "good", 0.2, None),
            # 10 ms a thread beyond the law: residuals that grow with P.
            (amdahl(0.2, cost=0.01), False, "poor", None,
             poor + r"\. The runs at the most threads are slower than Amdahl's law allows, "
                    r"as a cost for each thread makes them .*: a term c P added to the law "
                    r"gives c = (9\.\d|10\.\d) ms a thread; the fitted serial fraction takes in "
                    r"that cost"),
            (gustafson(0.2, cost=0.02), True, "poor", None,
             poor + r"\. The runs at the most threads are slower than Gustafson's law allows"),
            # Perfect weak scaling: the times do not change, so R² has nothing to explain.
            (gustafson(0.0), True, "flat", 0.0,
             r"^fit: R² 0\.\d+ is below 0\.9, as the times hardly change with P: the fitted "
             r"law moves them by \d\.\d% over the sweep, and the runs scatter by \d\.\d%"))
        for law, weak, assessment, fraction, note in cases:
            with self.subTest(law=[round(law(p), 3) for p in counts], weak=weak):
                for f in self.state.iterdir():
                    f.unlink()
                result = self.run_tool("--steps", str(STEPS), "--threads", "2,4,8",
                                       "--no-capacity", *(["--weak"] if weak else []),
                                       times=law_times(law, counts, weak), sleep=0.05)
                self.assertEqual(result.returncode, 0, result.stderr)
                document = self.document()
                fit = document["fit"]
                rows = document["results"]
                self.assertEqual([r["team"] for r in rows], counts)
                self.assertEqual((fit["model"], fit["assessment"], fit["runs"], fit["counts"]),
                                 ("gustafson" if weak else "amdahl", assessment, 20, counts))
                low, high = fit["ci"]
                self.assertLess(low, fit["serial_fraction"])
                self.assertLess(fit["serial_fraction"], high)
                if fraction is not None:
                    self.assertAlmostEqual(fit["serial_fraction"], fraction, delta=0.03)
                    self.assertLess(low, fraction)
                    self.assertLess(fraction, high)
                    self.assertAlmostEqual(fit["t1_s"], T1_S, delta=0.02)
                    self.assertGreater(fit["r2"], 0.9 if assessment == "good" else -1)
                    self.assertIsNone(rows[0]["serial_fraction"])
                    for r in rows[1:]:
                        self.assertAlmostEqual(r["serial_fraction"], fraction, delta=0.05)
                else:
                    # The cost pushes the fitted fraction past the law's.
                    self.assertGreater(low, 0.25)
                symbol = "s" if weak else "f"
                amdahl_law, gustafson_law = "T(P) = T1 (f + (1 - f)/P)", "P T1/T(P) = s + (1 - s) P"
                self.assertEqual(result.fit_lines[0],
                                 f"fit: {'Gustafson' if weak else 'Amdahl'}'s law, "
                                 f"{gustafson_law if weak else amdahl_law}"
                                 f", over 20 full-team runs at 1, 2, 4, 8 threads: serial "
                                 f"fraction {symbol} = {fit['serial_fraction']:.3f} (95% CI "
                                 f"{low:.3f} to {high:.3f}), T1 = {fit['t1_s']:.3f} s, "
                                 f"R² = {fit['r2']:.3f}")
                if note is None:
                    self.assertEqual(len(result.fit_lines), 1, result.fit_lines)
                    self.assertIsNone(fit["note"])
                else:
                    self.assertEqual(len(result.fit_lines), 2, result.fit_lines)
                    self.assertRegex(result.fit_lines[1], note)
                    self.assertEqual(result.fit_lines[1], f"fit: {fit['note']}")
                # Each row's serial fraction in the table, after the efficiency.
                table = result.stdout.splitlines()[1:5]
                self.assertEqual([line.split()[7] for line in table],
                                 ["\u2014"] + [f"{r['serial_fraction']:.3f}" for r in rows[1:]])
                # The plot draws the fitted law from one thread on.
                curves = self.drawn(points=True)
                name = next(t for t in curves if t.startswith(("Amdahl fit", "Gustafson fit")))
                self.assertEqual(name, f"{'Gustafson' if weak else 'Amdahl'} fit, {symbol} = "
                                       f"{fit['serial_fraction']:.3f} (95% CI {low:.3f} to "
                                       f"{high:.3f})")
                f_ = fit["serial_fraction"]
                for x, y in curves[name]:
                    self.assertGreaterEqual(x, 1)
                    self.assertAlmostEqual(y, 1 - f_ + f_ / x if weak else 1 / (f_ + (1 - f_) / x),
                                           places=3)
                self.assertGreater(len(curves[name]), 10)

    def test_short_rows_stay_out_of_the_fit(self):
        # The 8-thread row ran 6 threads: its runs, far off the law, are not fitted.
        times = law_times(amdahl(0.2), [1, 2, 4, 8], False)
        times[f"{STEPS} 8"] = [WARM] + [900] * 5
        result = self.run_tool("--steps", str(STEPS), "--threads", "2,4,8", "--no-capacity",
                               times=times, key_caps=json.dumps({f"{STEPS} 8": 6}), sleep=0.05)
        self.assertEqual(result.returncode, 0, result.stderr)
        fit = self.document()["fit"]
        self.assertEqual((fit["runs"], fit["counts"], fit["assessment"]), (15, [1, 2, 4], "good"))
        self.assertAlmostEqual(fit["serial_fraction"], 0.2, delta=0.03)
        # Too few full rows for a fit: it says so, and the JSON has none.
        for f in self.state.iterdir():
            f.unlink()
        result = self.run_tool("--steps", str(STEPS), "--threads", "2", "--no-capacity",
                               "--repeat", "1", times=times,
                               key_caps=json.dumps({f"{STEPS} 2": 1}), sleep=0.05)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNone(self.document()["fit"])
        self.assertEqual(result.fit_lines, [
            "no fit: it needs full-team runs at two counts of threads or more, three runs in "
            "all (here 1 run(s) at 1 count(s))"])

    def test_weak_rows_run_the_steps_times_their_threads(self):
        law = gustafson(0.2)
        times = law_times(law, [1, 2, 4], True)
        # Capacity: rounds of P processes of STEPS steps each, after the one-thread team
        # runs, warm-ups included: (1 + 2 + 4) x 6 of them.
        times[f"{STEPS} 1"] += [round(law(1) * 1000)] * 42
        result = self.run_tool("--weak", "--steps", str(STEPS), "--threads", "1,2,4",
                               times=times, sleep=0.05)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted({tuple(c["argv"]) for c in self.calls()}),
                         [(str(STEPS), "1"), (str(STEPS * 2), "2"), (str(STEPS * 4), "4")])
        document = self.document()
        self.assertEqual((document["mode"], document["steps"]), ("weak", STEPS))
        rows = document["results"]
        self.assertEqual([r["steps"] for r in rows], [STEPS, 2 * STEPS, 4 * STEPS])
        medians = [r["median_s"] for r in rows]
        self.assertEqual([r["weak_efficiency"] for r in rows],
                         [medians[0] / m for m in medians])
        for r in rows:
            self.assertNotIn("speedup", r)
            self.assertAlmostEqual(r["capacity_efficiency"], medians[0] / r["capacity_s"])
        csv_rows = self.rows()
        self.assertEqual(list(csv_rows[0]), ["threads", "steps", "team", "median_s", "min_s",
                                             "max_s", "weak_efficiency", "capacity_s",
                                             "capacity_efficiency", "runtime_overhead"])
        self.assertEqual([(r["steps"], r["weak_efficiency"]) for r in csv_rows],
                         [(str(STEPS * p), f"{medians[0] / m:.3f}")
                          for p, m in zip((1, 2, 4), medians)])
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["threads", "steps", "team", "median", "s", "min", "s",
                                            "max", "s", "weak", "eff", "serial", "f", "capacity",
                                            "s", "capacity", "eff", "overhead"])
        self.assertEqual(lines[3].split()[:3] + [lines[3].split()[6]],
                         ["4", str(4 * STEPS), "4", f"{medians[0] / medians[2]:.1%}"])
        self.assertEqual(result.fit_lines[0].split(":")[1].strip(),
                         "Gustafson's law, P T1/T(P) = s + (1 - s) P, over 15 full-team runs at "
                         "1, 2, 4 threads")
        drawn = self.drawn(points=True)
        self.assertEqual(drawn["measured (min to max)"],
                         [(p, round(medians[0] / m, 3)) for p, m in zip((1.0, 2.0, 4.0), medians)])
        self.assertEqual(drawn["ideal"], [(1.0, 1.0), (2.0, 1.0), (4.0, 1.0)])

    def test_weak_ranks(self):
        launcher = self.launcher()
        times = {f"{STEPS * r} 2 x{r}": [WARM, ms] for r, ms in ((1, 1000), (2, 1100), (4, 1250))}
        result = self.run_tool("--weak", "--ranks", "2,4", "--threads", "2", "--repeat", "1",
                               "--steps", str(STEPS), "--pibench-mpi", str(self.fake),
                               "--launcher", f"{launcher} -n {{ranks}}", times=times)
        self.assertEqual(result.returncode, 0, result.stderr)
        launches = (self.state / "launches").read_text().splitlines()
        self.assertEqual(launches,
                         [f"-n {r} {self.fake} {STEPS * r} 2" for r in (1, 1, 2, 2, 4, 4)])
        self.assertEqual((self.out / "scaling.csv").read_text(),
                         "ranks,threads,steps,team,median_s,min_s,max_s,weak_efficiency\n"
                         f"1,2,{STEPS},2,1.000,1.000,1.000,1.000\n"
                         f"2,2,{2 * STEPS},2,1.100,1.100,1.100,0.909\n"
                         f"4,2,{4 * STEPS},2,1.250,1.250,1.250,0.800\n")
        document = self.document()
        self.assertEqual(document["mode"], "weak")
        # Gustafson's per row: P (1 - E) / (P - 1), at 4 ranks 4 * 0.2 / 3.
        self.assertAlmostEqual(document["results"][2]["serial_fraction"], 4 * 0.2 / 3)
        self.assertEqual(document["fit"]["model"], "gustafson")
        self.assertTrue(result.fit_lines[0].endswith(
            f"R² = {document['fit']['r2']:.3f}"), result.fit_lines)
        self.assertIn("over 3 full-team runs at 1, 2, 4 ranks", result.fit_lines[0])

    def test_weak_steps_fit_the_largest_row(self):
        # pibench counts its steps in 32 bits: 4 threads of 536870912 steps would not fit.
        most = 2147483647 // 4
        result = self.run_tool("--weak", "--threads", "1,4", "--steps", str(most + 1))
        self.assertEqual(result.returncode, 2)
        self.assertEqual(self.calls(), [])
        self.assertIn(f"--weak: the largest row, 4 threads, would run 4 x {most + 1} = "
                      f"{4 * (most + 1)} steps, and pibench takes at most 2147483647: --steps "
                      f"{most} is the most that fits, or --fixed-teams runs the teams as "
                      "pibench-mpi, one rank, whose step counts are 64-bit", result.stderr)
        # Without --steps, the most that fits; pibench-mpi as one rank takes more.
        for args, steps in ((["--threads", "1,4"], most),
                            (["--threads", "1,4", "--fixed-teams", "--pibench-mpi",
                              str(self.fake)], 2147483647),
                            (["--threads", "1,4", "--steps", str(most)], most)):
            with self.subTest(args=args):
                for f in self.state.iterdir():
                    f.unlink()
                result = self.run_tool("--weak", "--no-capacity", "--repeat", "1", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([c["argv"] for c in self.calls()],
                                 [[str(steps), "1"]] * 2 + [[str(4 * steps), "4"]] * 2)
                self.assertEqual(self.document()["steps"], steps)

    def test_capacity_processes_run_together(self):
        # 1202 steps over 4 processes: ceil gives 301 each, floor would lose two steps.
        key = "301 1"
        result = self.run_tool("--steps", "1202", "--threads", "4", "--repeat", "2",
                               rounds=json.dumps({key: 4}))
        self.assertEqual(result.returncode, 0, result.stderr)
        runs = [c for c in self.calls() if c["key"] == key]
        self.assertEqual(len(runs), 3 * 4)  # a warm-up round and two timed ones
        for k in range(3):
            batch = [c for c in runs if c["seq"] // 4 == k]
            self.assertEqual(len(batch), 4)
            # Every process of a round saw all the others started.
            self.assertTrue(all(c["together"] for c in batch), f"round {k}: {batch}")

    def test_a_short_team_gives_no_figure(self):
        result = self.run_tool("--steps", str(STEPS), "--threads", "1,2,4", "--repeat", "1",
                               team_cap=3, sleep=0.1)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = self.rows()
        self.assertEqual([r["team"] for r in rows], ["1", "2", "3"])
        # The 4-thread row keeps what was measured, and nothing derived from it.
        self.assertEqual(list(rows[2].values()), ["4", "3", "1.250", "1.250", "1.250", "", "",
                                                  "1.010", "", ""])
        self.assertEqual(rows[1]["speedup"], "2.000")
        lines = result.stdout.splitlines()
        self.assertEqual(lines[3].split(), ["4", "3*", "1.250", "1.250", "1.250", "\u2014",
                                            "\u2014", "\u2014", "1.010", "\u2014", "\u2014"])
        short = ("1 of 3 rows ran short (fewer threads ran than asked), so no speedup, "
                 "efficiency, serial fraction or overhead is drawn from them, and the fit "
                 "leaves their runs out. Why: the OpenMP runtime's dynamic adjustment grants "
                 "fewer threads on a busy machine. --fixed-teams runs the teams asked.")
        self.assertEqual(lines[4:], [f"* {short}"])
        document = self.document()
        self.assertEqual(self.warnings(document), [short])
        four = document["results"][2]
        self.assertEqual([four[k] for k in ("short", "team", "speedup", "efficiency",
                                            "serial_fraction", "capacity_s",
                                            "capacity_speedup", "runtime_overhead")],
                         [True, 3, None, None, None, 1.01, None, None])
        self.assertEqual([r["short"] for r in document["results"]], [False, False, True])
        # The plot marks the short row on the axis, and draws the others' speedups.
        drawn = self.drawn()
        self.assertEqual(drawn["fewer threads ran than asked: no speedup drawn"], [4.0])
        self.assertEqual(drawn["measured (min to max)"], [1.0, 2.0])

    @unittest.skipUnless(PIBENCH and FAKE_LOADAVG and OPENMP == "libgomp",
                         "needs the real pibench, the fake load and libgomp")
    def test_a_busy_machine_through_the_real_pibench(self):
        # libgomp takes the 15-minute load off the team: at 14, a team of one thread.
        # The 1- and 5-minute loads differ, and no one reads them as the 15-minute.
        # Steps that last about a fifth of a second on one thread, measured here.
        probe = 1 << 24
        seconds = 0.0
        while seconds < 0.02 and probe < 1 << 30:
            probe *= 4
            out = subprocess.run([PIBENCH, str(probe), "1"], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
            begin, end = out.splitlines()[2].rsplit("(", 1)[1].rstrip(")").split(", ")
            seconds = (int(end) - int(begin)) / 1000
        steps = min(2147483647, int(probe * 0.2 / max(seconds, 0.001)))
        result = self.run_tool("--steps", str(steps), "--threads", "1,2", "--repeat", "1",
                               "--no-capacity", pibench=PIBENCH, load=(30, 22, 14))
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = self.rows()
        self.assertEqual([(r["team"], r["speedup"], r["efficiency"]) for r in rows],
                         [("1", "1.000", "1.000"), ("1", "", "")])
        document = self.document()
        self.assertEqual([(r["short"], r["speedup"]) for r in document["results"]],
                         [(False, 1.0), (True, None)])
        lines = result.stdout.splitlines()
        self.assertEqual(lines[2].split()[:2], ["2", "1*"])
        self.assertEqual(lines[2].split()[5:7], ["\u2014", "\u2014"])
        warnings = document["warnings"]
        # Why, in pibench's own words: the load it ran under.
        self.assertRegex(warnings[0], r"^1 of 2 rows ran short \(fewer threads ran than asked\)"
                                      r", .*Why: pibench: .*\b14\b.*--fixed-teams")
        self.assertIn("the 15-minute load average was 14.00 before and 14.00 after the sweep",
                      warnings[1])
        self.assertEqual(lines[3:5], [f"* {warnings[0]}", f"warning: {warnings[1]}"])
        self.assertEqual(len(lines), 3 + len(warnings))

    def test_the_15_minute_load_is_the_third_average(self):
        # The three averages apart, as on a machine whose load is falling: the
        # 15-minute one is what libgomp takes off the teams, before and after.
        if not FAKE_LOADAVG:
            self.assertFalse(os.environ.get("CI"), "no fake load average")
            self.skipTest("needs the fake load average")
        result = self.run_tool("--threads", "1,2", "--repeat", "1", "--steps", str(STEPS),
                               "--no-capacity", load=(3.5, 2.5, 1.25))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("scaling-report: warning: the 15-minute load average is 1.25: libgomp, "
                      "with dynamic adjustment on, takes 1 thread off every team",
                      result.stderr)
        document = self.document()
        self.assertEqual(document["load_15min"], {"before": 1.25, "after": 1.25})
        self.assertEqual(document["context"]["load_average"],
                         {"before": [3.5, 2.5, 1.25], "after": [3.5, 2.5, 1.25]})
        said = [w for w in document["warnings"] if w.startswith("the 15-minute load")]
        self.assertEqual(len(said), 1, document["warnings"])
        self.assertTrue(said[0].startswith("the 15-minute load average was 1.25 before and 1.25 "
                                           "after the sweep: other work"), said[0])

    def test_without_capacity(self):
        result = self.run_tool("--steps", str(STEPS), "--threads", "1,2,4", "--no-capacity")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = self.rows()
        self.assertEqual([r["median_s"] for r in rows], ["4.000", "2.000", "1.250"])
        for r in rows:
            self.assertEqual([r["capacity_s"], r["capacity_speedup"], r["runtime_overhead"]],
                             ["", "", ""])
        self.assertEqual({c["key"] for c in self.calls()}, {f"{STEPS} 1", f"{STEPS} 2",
                                                             f"{STEPS} 4"})
        self.assertEqual(len(self.calls()), 18)

    @unittest.skipUnless(hasattr(os, "sched_setaffinity"), "no processor affinity here")
    def test_pin(self):
        cpus = sorted(os.sched_getaffinity(0))
        result = self.run_tool("--steps", str(STEPS), "--threads", "1,2", "--repeat", "2",
                               "--pin")
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = self.calls()
        pinned = {"OMP_PROC_BIND": "close", "OMP_PLACES": "cores"}
        for c in calls:
            if c["key"] == f"{STEPS} 2":
                self.assertEqual(c["omp"], pinned)
        capacity = [c for c in calls if c["key"] == f"{STEPS // 2} 1"]
        self.assertEqual(len(capacity), 6)
        for k in range(3):
            batch = [c for c in capacity if c["seq"] // 2 == k]
            self.assertTrue(all(len(c["affinity"]) == 1 for c in batch), batch)
            expected = sorted({cpus[0], cpus[1 % len(cpus)]})
            self.assertEqual(sorted({c["affinity"][0] for c in batch}), expected)
        document = json.loads((self.out / "scaling.json").read_text())
        self.assertTrue(document["pin"])
        self.assertEqual(document["omp_environment"], pinned)

    def launcher(self):
        launcher = self.dir / "launch"
        launcher.write_text(LAUNCHER.format(python=sys.executable, race=EXIT_RACE))
        launcher.chmod(0o755)
        return launcher

    def launch_envs(self):
        return [json.loads(line) for line in
                (self.state / "launch-env").read_text().splitlines()]

    def test_full_teams_on_shared_processors_are_warned_of(self):
        # Full teams, but one and two ranks each ran 2 threads on 1 processor:
        # their speedup stands, and pibench-mpi's warning is carried under it.
        launcher = self.launcher()
        times = {f"{STEPS} 2 x1": [WARM, 3000], f"{STEPS} 2 x2": [WARM, 1500],
                 f"{STEPS} 2 x4": [WARM, 1000]}
        crowded = ("rank 0 on host fake ran 2 threads on its 1 processor (0): give each rank "
                   "as many processors as threads with mpirun --map-by slot:pe=2 --bind-to core")
        result = self.run_tool("--ranks", "1,2,4", "--threads", "2", "--repeat", "1",
                               "--steps", str(STEPS), "--pibench-mpi", str(self.fake),
                               "--launcher", f"{launcher} -n {{ranks}}", times=times,
                               warnings=json.dumps({f"{STEPS} 2 x1": crowded,
                                                    f"{STEPS} 2 x2": crowded}))
        self.assertEqual(result.returncode, 0, result.stderr)
        said = ("pibench-mpi warned of its placement in 2 of 3 rows (1 rank(s), 2 rank(s)), "
                "whose times are those of threads sharing processors: "
                f"pibench-mpi: warning: {crowded}")
        self.assertEqual(self.warnings(self.document())[:1], [said])
        self.assertIn(f"warning: {said}\n", result.stdout)
        self.assertEqual([(r["short"], r["speedup"]) for r in self.document()["results"]],
                         [(False, 1.0), (False, 2.0), (False, 3.0)])

    def test_ranks_through_a_launcher(self):
        launcher = self.launcher()
        times = {f"{STEPS} 2 x1": [WARM, 3000], f"{STEPS} 2 x2": [WARM, 1500],
                 f"{STEPS} 2 x4": [WARM, 1000]}
        hostfile = self.dir / "hosts"
        keepalive = {"OMPI_MCA_oob_tcp_keepalive_time": "5",
                     "OMPI_MCA_oob_tcp_keepalive_intvl": "2",
                     "OMPI_MCA_oob_tcp_keepalive_probes": "3"}
        for template, expected, across in (
                (f"{launcher} -n {{ranks}}", "-n {}", False),
                (f"{launcher} --ntasks={{ranks}}", "--ntasks={}", False),
                # ranks spread over the machines of a hostfile
                (f"{launcher} --hostfile {hostfile} -n {{ranks}} --map-by ppr:2:node",
                 f"--hostfile {hostfile} -n {{}} --map-by ppr:2:node", True)):
            with self.subTest(launcher=template):
                for f in self.state.iterdir():
                    f.unlink()
                # --pin binds the thread sweep's teams: the ranks' are the launcher's.
                result = self.run_tool("--ranks", "2,4", "--threads", "2", "--repeat", "1",
                                       "--steps", str(STEPS), "--pibench-mpi", str(self.fake),
                                       "--launcher", template, "--pin", times=times, team_cap=1)
                self.assertEqual(result.returncode, 0, result.stderr)
                launches = (self.state / "launches").read_text().splitlines()
                self.assertEqual(launches, [f"{expected.format(r)} {self.fake} {STEPS} 2"
                                            for r in (1, 1, 2, 2, 4, 4)])
                # The teams asked, unless --dynamic; across hosts, a lost host ends the job.
                self.assertEqual(self.launch_envs(),
                                 [{"OMP_DYNAMIC": "false", **(keepalive if across else {})}] * 6)
                said = [line for line in result.stderr.splitlines() if "keepalive" in line]
                self.assertEqual(said, [
                    "scaling-report: across hosts: Open MPI's keepalive set "
                    "(OMPI_MCA_oob_tcp_keepalive_time=5, OMPI_MCA_oob_tcp_keepalive_intvl=2, "
                    "OMPI_MCA_oob_tcp_keepalive_probes=3), so a lost host ends the run"]
                    if across else [])
                # Each rank's team comes from pibench-mpi's rank lines: here one thread of
                # two, the one-rank baseline too, so nothing is derived.
                self.assertEqual((self.out / "scaling.csv").read_text(),
                                 "ranks,threads,team,median_s,min_s,max_s,speedup,efficiency\n"
                                 "1,2,1,3.000,3.000,3.000,,\n"
                                 "2,2,1,1.500,1.500,1.500,,\n"
                                 "4,2,1,1.000,1.000,1.000,,\n")
                lines = result.stdout.splitlines()
                self.assertEqual(lines[0].split()[:3], ["ranks", "threads", "team"])
                self.assertEqual(lines[1].split(), ["1", "2", "1*", "3.000", "3.000", "3.000",
                                                    "\u2014", "\u2014", "\u2014"])
                short = ("3 of 3 rows ran short (fewer threads ran than asked, in at least one "
                         "rank), so no speedup, efficiency or serial fraction is drawn from "
                         "them, nor from any row, as the baseline (1 rank(s)) ran short, and "
                         "the fit leaves their runs out. Why: not dynamic "
                         "adjustment, as OMP_DYNAMIC=false was set; a thread limit "
                         "(OMP_THREAD_LIMIT) or a pibench-mpi that does not honour OMP_DYNAMIC.")
                self.assertEqual(lines[4:], [f"* {short}"])
                document = self.document()
                self.assertEqual(document["sweep"], "ranks")
                self.assertEqual(self.warnings(document), [short])
                context = document["context"]
                self.assertIs(context["dynamic"], False)
                self.assertEqual(context["environment"],
                                 {"OMP_DYNAMIC": "false", **(keepalive if across else {})})

    def test_runs_ended_by_open_mpis_exit_race(self):
        # Launches 0-5: 1 rank's warm-up and two runs, then 2 ranks'.
        times = {f"{STEPS} 1 x1": [WARM, 3000, 3000], f"{STEPS} 1 x2": [WARM, 1500, 1500]}
        args = ["--ranks", "2", "--repeat", "2", "--steps", str(STEPS), "--pibench-mpi",
                str(self.fake), "--launcher", f"{self.launcher()} -n {{ranks}}"]
        result = self.run_tool(*args, times=times,
                               exit_race=json.dumps({"1": "race", "3": "race", "5": "race"}))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([(r["ranks"], r["median_s"]) for r in self.rows()],
                         [("1", "3.000"), ("2", "1.500")])
        said = ("3 of the 6 runs (warm-ups included) ended with Open MPI's exit race and were "
                "kept: the whole report had come, then the launcher failed with \"process rank N "
                "with PID 0 ... exiting improperly\", a fault of Open MPI 4.x, not of the run")
        self.assertEqual(self.warnings(self.document()), [said])
        self.assertIn(f"warning: {said}\n", result.stdout)
        # Anything more than the race, or a report cut short, is a failed run.
        for ending, shown in (("race and more", "ORTE_ERROR_LOG: Not found"),
                              ("race cut short", "exiting improperly")):
            with self.subTest(ending=ending):
                for f in self.state.iterdir():
                    f.unlink()
                result = self.run_tool(*args, times=times, exit_race=json.dumps({"1": ending}))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr, rf"launch -n 1 \S+ {STEPS} 1 failed: ")
                self.assertIn(shown, result.stderr)

    def test_a_short_rank_and_dynamic(self):
        launcher = self.launcher()
        times = {f"{STEPS} 2 x1": [WARM, 3000], f"{STEPS} 2 x2": [WARM, 1500],
                 f"{STEPS} 2 x4": [WARM, 1000]}
        hostfile = self.dir / "hosts"
        note = "pibench-mpi: note: processors 4-7 of host fake are idle"
        cut = "pibench-mpi: warning: rank 1 on host fake ran 1 thread of 2: the load is 3.00"
        # Set by the user, kept: the tool sets only the others, and says so.
        result = self.run_tool("--ranks", "2,4", "--threads", "2", "--repeat", "1",
                               "--steps", str(STEPS), "--pibench-mpi", str(self.fake),
                               "--launcher", f"{launcher} -n {{ranks}} --hostfile={hostfile}",
                               "--dynamic", times=times, last_rank_team=1,
                               warnings=json.dumps({f"{STEPS} 2 x2": [note, cut]}),
                               extra={"OMPI_MCA_oob_tcp_keepalive_time": "9"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.launch_envs(), [{"OMPI_MCA_oob_tcp_keepalive_time": "9",
                                               "OMPI_MCA_oob_tcp_keepalive_intvl": "2",
                                               "OMPI_MCA_oob_tcp_keepalive_probes": "3"}] * 6)
        self.assertIn("keepalive set (OMPI_MCA_oob_tcp_keepalive_intvl=2, "
                      "OMPI_MCA_oob_tcp_keepalive_probes=3)", result.stderr)
        # One rank of two and of four ran one thread: those rows are short, the baseline not.
        self.assertEqual([(r["team"], r["speedup"], r["efficiency"]) for r in self.rows()],
                         [("2", "1.000", "1.000"), ("1", "", ""), ("1", "", "")])
        lines = result.stdout.splitlines()
        # Why, in the program's words: its warning, not its note.
        self.assertEqual(lines[4], "* 2 of 3 rows ran short (fewer threads ran than asked, in "
                                   "at least one rank), so no speedup, efficiency or serial "
                                   "fraction is drawn from them, and the fit leaves their runs "
                                   f"out. Why: {cut}. Without --dynamic, "
                                   "pibench-mpi runs the teams asked.")
        document = self.document()
        self.assertEqual([r["short"] for r in document["results"]], [False, True, True])
        self.assertIs(document["context"]["dynamic"], True)
        self.assertEqual(document["context"]["environment"]["OMPI_MCA_oob_tcp_keepalive_time"],
                         "9")
        self.assertNotIn("OMP_DYNAMIC", document["context"]["environment"])
        drawn = self.drawn()
        self.assertEqual(drawn["fewer threads ran than asked: no speedup drawn"], [2.0, 4.0])
        self.assertEqual(drawn["measured (min to max)"], [1.0])

    def test_a_short_baseline_gives_no_figure_to_any_row(self):
        times = {f"{STEPS} 2 x1": [WARM, 3000], f"{STEPS} 2 x2": [WARM, 1500],
                 f"{STEPS} 2 x4": [WARM, 1000]}
        result = self.run_tool("--ranks", "2,4", "--threads", "2", "--repeat", "1",
                               "--steps", str(STEPS), "--pibench-mpi", str(self.fake),
                               "--launcher", f"{self.launcher()} -n {{ranks}}", times=times,
                               key_caps=json.dumps({f"{STEPS} 2 x1": 1}))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([(r["team"], r["speedup"], r["efficiency"]) for r in self.rows()],
                         [("1", "", ""), ("2", "", ""), ("2", "", "")])
        self.assertEqual([r["short"] for r in self.document()["results"]], [True, False, False])
        self.assertIn("* 1 of 3 rows ran short (fewer threads ran than asked, in at least one "
                      "rank), so no speedup, efficiency or serial fraction is drawn from them, "
                      "nor from any row, as the baseline (1 rank(s)) ran short, and the fit "
                      "leaves their runs out.", result.stdout)

    def test_layouts(self):
        launcher = self.launcher()
        # Six processors: 1 x 6, 2 x 3, 3 x 2 and 6 x 1, then pibench at 6 threads.
        # The fastest, 1 x 6, ran 5 threads: the best is among the others.
        times = {f"{STEPS} 6 x1": [WARM, 500, 600, 700], f"{STEPS} 3 x2": [WARM, 800, 800, 850],
                 f"{STEPS} 2 x3": [WARM, 700, 750, 800], f"{STEPS} 1 x6": [WARM, 1200, 1300, 1250],
                 f"{STEPS} 6": [WARM, 1000, 1000, 1000]}
        crowded = "ranks 0 and 1 on host fake share processors 0-3"
        result = self.run_tool("--layouts", "6", "--repeat", "3", "--steps", str(STEPS),
                               "--pibench-mpi", str(self.fake), "--launcher",
                               f"{launcher} -n {{ranks}} --map-by slot:pe={{threads}}",
                               times=times, team_cap=5, sleep=0.2,
                               warnings=json.dumps({f"{STEPS} 3 x2": crowded}))
        self.assertEqual(result.returncode, 0, result.stderr)
        launches = (self.state / "launches").read_text().splitlines()
        self.assertEqual(launches, [f"-n {r} --map-by slot:pe={t} {self.fake} {STEPS} {t}"
                                    for r, t in ((1, 6), (2, 3), (3, 2), (6, 1)) for _ in range(4)])
        self.assertEqual((self.out / "layouts.csv").read_text(),
                         "layout,ranks,threads,teams,median_s,min_s,max_s,relative_speed,warnings\n"
                         "1 x 6,1,6,5,0.600,0.500,0.700,,\n"
                         f"2 x 3,2,3,3 3,0.800,0.800,0.850,0.938,pibench-mpi: warning: {crowded}\n"
                         "3 x 2,3,2,2 2 2,0.750,0.700,0.800,1.000,\n"
                         "6 x 1,6,1,1 1 1 1 1 1,1.250,1.200,1.300,0.600,\n"
                         "no MPI,,6,5,1.000,1.000,1.000,,\n")
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["layout", "teams", "median", "s", "min", "s", "max", "s",
                                            "relative"])
        self.assertEqual(lines[1].split(), ["1", "x", "6", "5*", "0.600", "0.500", "0.700",
                                            "\u2014"])
        self.assertEqual(lines[3].strip(), f"pibench-mpi: warning: {crowded}")
        self.assertEqual(lines[4].split()[-2:], ["100.0%", "best"])
        self.assertEqual(sum(line.endswith("best") for line in lines), 1)
        short = ("2 of 5 rows ran short (fewer threads ran than asked, in at least one rank), "
                 "so no relative speed or best layout is drawn from them. Why: not dynamic "
                 "adjustment, as OMP_DYNAMIC=false was set; a thread limit (OMP_THREAD_LIMIT) "
                 "or a pibench-mpi that does not honour OMP_DYNAMIC.")
        self.assertEqual(lines[-1], f"* {short}")
        document = self.document("layouts.json")
        self.assertEqual(document["sweep"], "layouts")
        self.assertEqual(self.warnings(document), [short])
        self.assertEqual([(r["short"], r["best"], r["relative_speed"])
                          for r in document["results"]],
                         [(True, False, None), (False, False, 0.75 / 0.8), (False, True, 1.0),
                          (False, False, 0.6), (True, False, None)])
        self.assertEqual(document["processors_per_host"], 6)
        self.assertEqual([r["layout"] for r in document["results"]],
                         ["1 x 6", "2 x 3", "3 x 2", "6 x 1", "no MPI"])
        self.assertEqual(document["results"][2]["times"], [0.7, 0.75, 0.8])
        self.assertEqual(document["results"][1]["warnings"], [f"pibench-mpi: warning: {crowded}"])
        if shutil.which("gnuplot") is None and not os.environ.get("CI"):
            self.skipTest("gnuplot is not installed")
        self.assertEqual((self.out / "layouts.png").read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
        # Bars by position: the best is 3 x 2 alone, the short ones hatched.
        drawn = self.drawn()
        self.assertEqual(drawn["median"], [0.0, 1.0, 2.0, 3.0, 4.0])
        self.assertEqual(drawn["best"], [2.0])
        self.assertEqual(drawn["fewer threads ran than asked: not compared"], [0.0, 4.0])

    def test_a_layouts_teams_are_each_ranks_smallest(self):
        # Four processors: 1 x 4, whose third timed run had 3 threads; 2 x 2, whose rank 0
        # had 1 in its second; 4 x 1 as asked; pibench alone, 3 threads and its warning.
        # One rank short makes its layout short.
        launcher = self.launcher()
        teams = {f"{STEPS} 4 x1": [[4], [4], [4], [3]], f"{STEPS} 2 x2": [[2, 2], [2, 2], [1, 2],
                                                                         [2, 2]]}
        # Every line of the layout's run, its note too; why it ran short is the warning.
        note = "pibench-mpi: note: processors 2-3 of host fake are idle"
        cut = "pibench-mpi: warning: rank 0 on host fake ran 1 thread of 2"
        alone = ("pibench: warning: 3 of the 4 threads asked ran: with dynamic adjustment on, "
                 "the OpenMP runtime takes the 15-minute load average (1.00) plus 0.1, rounded "
                 "down (1), off the 4 threads asked")
        # 1 x 4 ran under a tenth of a second: a second warning, after the short rows'.
        times = {f"{STEPS} 4 x1": [WARM, 90, 90, 90], f"{STEPS} 2 x2": [WARM, 300, 300, 300],
                 f"{STEPS} 1 x4": [WARM, 500, 500, 500], f"{STEPS} 4": [WARM, 600, 600, 600]}
        result = self.run_tool("--layouts", "4", "--repeat", "3", "--steps", str(STEPS),
                               "--pibench-mpi", str(self.fake), "--launcher",
                               f"{launcher} -n {{ranks}}", times=times,
                               rank_teams=json.dumps(teams),
                               key_caps=json.dumps({f"{STEPS} 4": 3}),
                               warnings=json.dumps({f"{STEPS} 2 x2": [note, cut],
                                                    f"{STEPS} 4": [alone]}))
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = list(csv.DictReader(io.StringIO((self.out / "layouts.csv").read_text())))
        self.assertEqual([(r["layout"], r["teams"], r["relative_speed"], r["warnings"])
                          for r in rows],
                         [("1 x 4", "3", "", ""), ("2 x 2", "1 2", "", f"{note}; {cut}"),
                          ("4 x 1", "1 1 1 1", "1.000", ""), ("no MPI", "3", "", alone)])
        # The layout is right-aligned in eight columns, then the teams; its lines under it.
        self.assertEqual([line.strip() if line.startswith(" " * 10) else line[8:].split()[0]
                          for line in result.stdout.splitlines()[1:8]],
                         ["3*", "1,2*", note, cut, "1,1,1,1", "3*", alone])
        results = self.document("layouts.json")["results"]
        self.assertEqual([(r["teams"], r["short"]) for r in results],
                         [([3], True), ([1, 2], True), ([1, 1, 1, 1], False), ([3], True)])
        self.assertEqual(results[1]["warnings"], [note, cut])
        self.assertEqual(results[3]["warnings"], [alone])
        self.assertEqual(self.warnings(self.document("layouts.json"))[0],
                         "3 of 4 rows ran short (fewer threads ran than asked, in at least one "
                         "rank), so no relative speed or best layout is drawn from them. Why: "
                         f"{cut}.")
        self.assertEqual(result.stdout.splitlines()[-2:], [
            f"* {self.warnings(self.document('layouts.json'))[0]}",
            "warning: runs under 0.1 s, where the tick clock's millisecond is 1% or more of the "
            "time: 1 x 4: 0.090 s; more --steps time them better"])

    def test_context(self):
        version = ("pibench-mpi 1.0.0 (git 76c3556)\ncompiler: GCC 12.2.0\n"
                   "OpenMP runtime: libgomp 12.2.0 (OpenMP 201511)\n"
                   "block sum: AVX2 lanes (this build has: AVX2 lanes, SSE2 lanes, plain loop)\n"
                   "MPI library: Open MPI v4.1.4, package: Debian OpenMPI")
        launcher = self.launcher()
        mpi = self.dir / "bin" / "pibench-mpi"
        mpi.parent.mkdir()
        mpi.symlink_to(self.fake)
        variables = {"OMP_SCHEDULE": "static", "KMP_BLOCKTIME": "0", "GOMP_SPINCOUNT": "100",
                     "SLURM_JOB_ID": "42", "SLURM_CPUS_PER_TASK": "4", "OMPI_MCA_x": "1"}
        for answer in (version, None):
            with self.subTest(version=bool(answer)):
                for f in self.state.iterdir():
                    f.unlink()
                options = {"version": answer} if answer else {}
                result = self.run_tool("--ranks", "2", "--repeat", "1", "--steps", str(STEPS),
                                       "--pibench-mpi", str(mpi), "--launcher",
                                       f"{launcher} -n {{ranks}}", cwd=self.dir, extra=variables,
                                       **options)
                self.assertEqual(result.returncode, 0, result.stderr)
                text = (self.out / "scaling.json").read_text()
                self.assertNotIn(str(self.dir), text)
                context = json.loads(text)["context"]
                self.assertEqual(set(context), {
                    "schema_version", "date", "host", "kernel", "processor", "governor",
                    "load_average", "steal", "program", "mpi_library", "launcher", "dynamic",
                    "environment", "slurm", "command"})
                self.assertEqual(context["schema_version"], 1)
                self.assertRegex(context["date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertTrue(context["host"])
                self.assertIn(os.uname().release, context["kernel"])
                processor = context["processor"]
                self.assertEqual(set(processor), {"model", "online", "affinity"})
                self.assertGreaterEqual(processor["online"], 1)
                cpus = sorted(os.sched_getaffinity(0))
                self.assertRegex(processor["affinity"], r"^\d+(-\d+)?(,\d+(-\d+)?)*$")
                listed = [k for part in processor["affinity"].split(",")
                          for k in range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1)]
                self.assertEqual(listed, cpus)
                self.assertTrue(context["governor"] is None or isinstance(context["governor"], str))
                loads = context["load_average"]
                self.assertEqual([len(loads["before"]), len(loads["after"])], [3, 3])
                if FAKE_LOADAVG:
                    self.assertEqual(loads["before"], [0.0, 0.0, 0.0])
                # Linux's /proc/stat has had its steal column since 2.6.11.
                self.assertIsInstance(context["steal"], float)
                self.assertTrue(0.0 <= context["steal"] <= 1.0, context["steal"])
                expected = {"path": "bin/pibench-mpi", "version": None, "compiler": None,
                            "openmp_runtime": None, "block_sum": None}
                if answer:
                    expected.update(version="1.0.0 (git 76c3556)", compiler="GCC 12.2.0",
                                    openmp_runtime="libgomp 12.2.0 (OpenMP 201511)",
                                    block_sum="AVX2 lanes (this build has: AVX2 lanes, SSE2 "
                                              "lanes, plain loop)")
                self.assertEqual(context["program"], expected)
                self.assertEqual(context["mpi_library"],
                                 "Open MPI v4.1.4, package: Debian OpenMPI" if answer else None)
                self.assertEqual(context["launcher"], "launch -n {ranks}")
                self.assertIs(context["dynamic"], False)
                self.assertEqual(context["environment"], {
                    "GOMP_SPINCOUNT": "100", "KMP_BLOCKTIME": "0", "OMP_DYNAMIC": "false",
                    "OMP_SCHEDULE": "static"})
                self.assertEqual(context["slurm"], {"SLURM_JOB_ID": "42",
                                                    "SLURM_CPUS_PER_TASK": "4"})
                self.assertTrue(context["command"].endswith(
                    "--ranks 2 --repeat 1 --steps 1200 --pibench-mpi bin/pibench-mpi "
                    "--launcher 'launch -n {ranks}'"), context["command"])

    def test_an_installed_program_outside_the_current_folder_is_recorded_absolute(self):
        # Installed as the package installs it, run from three folders down:
        # its default pibench lies outside, and ../../../ would name another
        # file from another folder.
        root = Path(os.path.realpath(self.dir))
        prefix = root / "prefix"
        (prefix / "bin").mkdir(parents=True)
        shutil.copy(TOOL, prefix / "bin" / "scaling-report")
        shutil.copytree(TOOL.parent / "pibench_report", prefix / "share" / "pibench" /
                        "pibench_report", ignore=shutil.ignore_patterns("__pycache__"))
        (prefix / "bin" / "pibench").symlink_to(self.fake)
        below = root / "a" / "b" / "c"
        below.mkdir(parents=True)
        for home, shown in ((root / "home", str(prefix / "bin" / "pibench")),
                            (root, "~/prefix/bin/pibench")):
            with self.subTest(home=home):
                out = below / f"out-{home.name}"
                result = subprocess.run(
                    [sys.executable, str(prefix / "bin" / "scaling-report"), "--threads", "1",
                     "--repeat", "1", "--steps", str(STEPS), "--no-capacity", "--out", out.name],
                    capture_output=True, text=True, cwd=below, timeout=120,
                    env=self.tool_env(extra={"HOME": str(home)}))
                self.assertEqual(result.returncode, 0, result.stderr)
                context = json.loads((out / "scaling.json").read_text())["context"]
                self.assertEqual(context["program"]["path"], shown)

    def test_pibench_mpi_given_as_pibench_gives_its_own_team(self):
        # Started directly, pibench-mpi runs MPI's threads beside its team (two
        # here): its rank line says the team, where /proc counts them all.
        version = "pibench-mpi 1.0.0 (git 76c3556)\ncompiler: GCC 12.2.0"
        for cap, teams, short in ((None, [1, 2], [False, False]), (1, [1, 1], [False, True])):
            with self.subTest(cap=cap):
                for f in self.state.iterdir():
                    f.unlink()
                options = {"team_cap": cap} if cap else {}
                result = self.run_tool("--threads", "1,2", "--repeat", "2", "--steps",
                                       str(STEPS), "--no-capacity", version=version, helpers=2,
                                       sleep=0.3, **options)
                self.assertEqual(result.returncode, 0, result.stderr)
                results = self.document()["results"]
                self.assertEqual([r["team"] for r in results], teams)
                self.assertEqual([r["short"] for r in results], short)
                # The rank lines are how it said its team, not warnings.
                self.assertNotIn("rank 0", result.stdout)
                program = self.document()["context"]["program"]
                self.assertEqual((program["version"], program["compiler"]),
                                 ("1.0.0 (git 76c3556)", "GCC 12.2.0"))

    def test_fixed_teams_run_pibench_mpi_as_one_rank(self):
        # Started directly, without a launcher, with dynamic adjustment off; each
        # team read from its rank line, the smallest over the runs: 2 threads ran 1 in
        # the second timed run.
        times = {f"{STEPS} {p}": [WARM] + t for p, t in TEAM_TIMES.items()}
        result = self.run_tool("--fixed-teams", "--pibench-mpi", str(self.fake), "--threads",
                               "2,4", "--steps", str(STEPS), "--no-capacity", times=times,
                               team_cap=2, rank_teams=json.dumps({f"{STEPS} 2": [[2], [2], [1]]}))
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = self.calls()
        self.assertEqual(len(calls), 18)
        self.assertEqual({(c["ranks"], json.dumps(c["omp"])) for c in calls},
                         {(None, '{"OMP_DYNAMIC": "false"}')})
        self.assertFalse((self.state / "launches").exists())
        self.assertEqual([(r["team"], r["speedup"]) for r in self.rows()],
                         [("1", "1.000"), ("1", ""), ("2", "")])
        document = self.document()
        self.assertEqual(document["context"]["fixed_teams"], True)
        self.assertEqual(document["context"]["dynamic"], False)
        self.assertEqual(document["context"]["launcher"], None)
        self.assertNotIn("--fixed-teams runs", document["warnings"][0])
        self.assertIn("2 of 3 rows ran short", document["warnings"][0])
        # Without the option, pibench as it is: dynamic adjustment its own.
        for f in self.state.iterdir():
            f.unlink()
        result = self.run_tool("--threads", "2", "--steps", str(STEPS), "--no-capacity",
                               "--repeat", "1", times=times)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual({json.dumps(c["omp"]) for c in self.calls()}, {"{}"})
        context = self.document()["context"]
        self.assertEqual((context["fixed_teams"], context["dynamic"]), (False, True))

    def test_progress_on_a_terminal_only(self):
        import pty
        import select
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        cmd = [sys.executable, str(TOOL), "--pibench", str(self.fake), "--out", str(self.out),
               "--threads", "1,2", "--repeat", "2", "--no-capacity", "--steps", str(STEPS)]
        process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=terminal,
                                   env=self.tool_env())
        os.close(terminal)
        said = b""
        while True:
            ready, _, _ = select.select([controller], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal closed
                break
            if not chunk:
                break
            said += chunk
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0)
        lines = said.decode().replace("\r", "").splitlines()
        # A warm-up and two timed runs for each of two counts: six runs.
        runs = [line for line in lines if " of 6" in line]
        self.assertEqual(len(runs), 6, lines)
        self.assertRegex(runs[0], r"^scaling-report: 1 thread\(s\), warm-up: run 1 of 6, "
                                  r"about \d+ s left$")
        self.assertEqual(runs[-1], "scaling-report: 2 thread(s): run 6 of 6")

    def test_trust_warnings(self):
        # 3 threads: a first run 1.6 times the rest. 2: one run 0.14 s off a median of
        # 0.5 s, under hyperfine's limit (a modified Z-score of 9.4); 4: one 0.15 s off
        # a median of 0.25 s (20), slower; 6: one 0.086 s off, faster. 16: every run
        # under a tenth of a second.
        times = {f"{STEPS} 1": [WARM, 1000, 1000, 1000, 1010, 990],
                 f"{STEPS} 2": [WARM, 500, 510, 490, 500, 640],
                 f"{STEPS} 3": [WARM, 534, 335, 333, 334, 334],
                 f"{STEPS} 4": [WARM, 250, 255, 245, 250, 400],
                 f"{STEPS} 6": [WARM, 249, 250, 251, 249, 163],
                 f"{STEPS} 16": [WARM, 80, 80, 81, 80, 80]}
        result = self.run_tool("--threads", "1,2,3,4,6,16", "--steps", str(STEPS),
                               "--no-capacity", times=times)
        self.assertEqual(result.returncode, 0, result.stderr)
        warnings = self.warnings(self.document())
        self.assertEqual(len(warnings), 4, warnings)
        first, slower, faster, brief = warnings
        # Each names its series alone.
        self.assertRegex(first, r"^a first timed run much slower \(over 1.5 times the median "
                                r"of the rest\): 3 thread\(s\): 0.534 s against 0.334 s; "
                                r"something")
        # A slow outlier may have been interrupted; a fast one was not.
        self.assertEqual(slower, "statistical outliers, slower than the rest (modified Z-score "
                                 "above 10 over the median absolute deviation): 4 thread(s): "
                                 "0.400 s of a median of 0.250 s; other programs may have "
                                 "interrupted them: run again on a quieter machine")
        self.assertEqual(faster, "statistical outliers, faster than the rest (modified Z-score "
                                 "above 10 over the median absolute deviation): 6 thread(s): "
                                 "0.163 s of a median of 0.249 s; the other runs may have been "
                                 "slowed (other programs, a processor clock held lower) where "
                                 "these were not: run again on a quieter machine")
        self.assertRegex(brief, r"^runs under 0.1 s, .*: 16 thread\(s\): 0.080 s; more")
        self.assertEqual(result.stdout.splitlines()[7:], [f"warning: {w}" for w in warnings])
        # Each row keeps its own doubts; the 2-thread row has none.
        doubts = {r["threads"]: r["doubts"] for r in self.document()["results"]}
        self.assertEqual(doubts[1], [])
        self.assertEqual(doubts[2], [])
        self.assertEqual(doubts[3], ["a slow first run (3 thread(s): 0.534 s against 0.334 s)"])
        self.assertEqual(doubts[4], ["outliers (4 thread(s): 0.400 s of a median of 0.250 s)"])
        self.assertEqual(doubts[6], ["outliers (6 thread(s): 0.163 s of a median of 0.249 s)"])
        self.assertEqual(doubts[16], ["runs under 0.1 s (16 thread(s): 0.080 s)"])

    def test_figures_that_cannot_be_are_warned_of_and_marked(self):
        # The one-thread runs slowed by other work: 0.4 to 2.2 s, a median of 1.8 s.
        # Two threads then run 1.8 / 0.5 = 3.6 times as fast: 180%, and the same
        # one-thread command timed again as capacity takes 3.6 s, ratio 0.5; four
        # threads run at 1.8 / 0.5 / 4 = 90%, and ask no warning.
        team = [WARM, 2200, 1800, 400, 1900, 1700]
        times = {f"{STEPS} 1": team + [WARM] + [3600, 3610, 3590, 3600, 3600],
                 f"{STEPS} 2": [WARM, 500, 500, 500, 505, 495],
                 f"{STEPS} 4": [WARM, 500, 500, 500, 505, 495],
                 f"{STEPS // 2} 1": [WARM] * 2 + [500] * 10,
                 f"{STEPS // 4} 1": [WARM] * 4 + [500] * 20}
        result = self.run_tool("--threads", "1,2,4", "--steps", str(STEPS), times=times)
        self.assertEqual(result.returncode, 0, result.stderr)
        warnings = [w for w in self.warnings(self.document())
                    if not w.startswith("statistical outliers")]
        self.assertEqual(warnings, [
            "efficiency above 100%, a speedup beyond the team that ran: 2 thread(s): 180.0%, a "
            "speedup of 3.60 on 2 thread(s), its runs 0.495 to 0.505 s; against the baseline's "
            "(1 thread(s)) runs of 0.400 to 2.200 s: the baseline was slowed by other work, "
            "marked !",
            "a capacity ratio below 1 at 1 thread(s): 0.50, where the capacity run is the "
            "team's own command: the team's runs took 0.400 to 2.200 s and the same command's "
            "again 3.590 to 3.610 s: the machine changed between them, marked !",
            "the baseline's runs (1 thread(s)) spread by more than half their median of "
            "1.800 s: 0.400 to 2.200 s; every speedup is drawn from it, marked !: run again on "
            "a quieter machine"])
        lines = result.stdout.splitlines()
        self.assertEqual(lines[1].split()[:3], ["1", "1", "1.800!"])
        self.assertEqual(lines[1].split()[-2:], ["0.50!", "-50.0%!"])
        self.assertEqual(lines[2].split()[5:7], ["3.60!", "180.0%!"])
        self.assertEqual(lines[3].split()[5:7], ["3.60", "90.0%"])
        results = {r["threads"]: r for r in self.document()["results"]}
        self.assertEqual(results[1]["marked"], ["capacity_speedup", "runtime_overhead",
                                                "median_s"])
        self.assertEqual(results[2]["marked"], ["speedup", "efficiency"])
        # The baseline's times are the ones in doubt, not the row they make look fast.
        self.assertEqual(results[2]["doubts"], [])
        self.assertEqual(results[1]["doubts"][-3:], [
            "slowed: 2 thread(s) ran at an efficiency of 180.0% against it",
            "capacity ratio 0.50, the same command timed again",
            "baseline runs 0.400 to 2.200 s, spread beyond half their median"])
        self.assertEqual(results[4]["marked"], [])
        # The figures stay.
        self.assertEqual(results[2]["efficiency"], 1.8)

    def test_without_gnuplot_still_writes_table_and_data(self):
        empty = self.dir / "empty-path"
        empty.mkdir()
        result = self.run_tool("--steps", str(STEPS), "--threads", "1,2,4", path=str(empty))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.out / "scaling.csv").read_text(), CSV)
        self.assertTrue((self.out / "scaling.json").exists())
        self.assertFalse((self.out / "scaling.png").exists())
        self.assertIn("apt-get install gnuplot-nox", result.stderr)

    def test_one_thread_is_always_measured(self):
        result = self.run_tool("--threads", "4,2", "--repeat", "1", "--steps", "7",
                               "--no-capacity")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([c["argv"] for c in self.calls()],
                         [["7", "1"]] * 2 + [["7", "2"]] * 2 + [["7", "4"]] * 2)

    def test_runs_too_short_to_time_stop_at_once_with_steps_measured(self):
        # The warm-up reads 0 s: no further run of the sweep, but one-thread runs of ten
        # and a hundred times the steps, the second long enough to scale from.
        times = {"1000 1": [0] * 10, "10000 1": [20], "100000 1": [150]}
        for extra, steps_are in (([], "in all, shared out among each round's processes"),
                                 (["--no-capacity"], "per run")):
            with self.subTest(extra=extra):
                for f in self.state.iterdir():
                    f.unlink()
                result = self.run_tool("--steps", "1000", "--threads", "1,2", "--repeat", "2",
                                       *extra, times=times)
                self.assertEqual(result.returncode, 1)
                self.assertEqual([c["argv"] for c in self.calls()],
                                 [["1000", "1"], ["10000", "1"], ["100000", "1"]])
                # 100000 steps took 0.15 s; two threads would want 0.1 * 2 / 0.15 of them.
                self.assertIn("too short to time (1 thread(s): 0.000 s); a run of 100000 steps "
                              "on one thread took 0.150 s, so use --steps 133334 or more "
                              f"(the steps {steps_are})", result.stderr)
                self.assertEqual(result.stdout, "")

    def test_too_short_hints(self):
        # The sweep's first run took `first` ms; one-thread runs of ten and a hundred times
        # the steps follow until one lasts a tenth of a second. What to use, from the
        # largest team: threads, or ranks times threads per rank.
        launcher = self.launcher()
        ranks = ["--ranks", "2", "--threads", "3", "--pibench-mpi", str(self.fake),
                 "--launcher", f"{launcher} -n {{ranks}}"]
        cases = (
            # 5 ms is too short; 100000 steps took 0.15 s, 2 threads want 0.1 * 2 / 0.15 of them.
            ("5 ms", ["--threads", "1,2"], {"1000 1": [5], "10000 1": [20], "100000 1": [150]},
             "(1 thread(s): 0.005 s); a run of 100000 steps on one thread took 0.150 s, so use "
             "--steps 133334 or more"),
            # 10 ms is long enough to time.
            ("10 ms", ["--threads", "1,2"], {"1000 1": [10, 10], "1000 2": [10, 10]}, None),
            # Never fewer steps than a run measured: 10000 took half a second.
            ("long", ["--threads", "1,2"], {"1000 1": [0], "10000 1": [500]},
             "(1 thread(s): 0.000 s); a run of 10000 steps on one thread took 0.500 s, so use "
             "--steps 10000 or more"),
            # 2 ranks of 3 threads: 6 threads.
            ("ranks", ranks, {"1000 3 x1": [0], "10000 1 x1": [20], "100000 1 x1": [150]},
             "(1 rank(s): 0.000 s); a run of 100000 steps on one thread took 0.150 s, so use "
             "--steps 400000 or more"),
            # Weak: each thread runs the steps, as one thread alone does: not twice them.
            ("weak", ["--weak", "--threads", "1,2"],
             {"1000 1": [5], "10000 1": [20], "100000 1": [150]},
             "(1 thread(s): 0.005 s); a run of 100000 steps on one thread took 0.150 s, so use "
             "--steps 100000 or more (the steps per thread, which each row runs for every "
             "thread of its own)"),
            # Weak ranks of 3 threads: each rank's steps shared by its threads, 0.1 * 3 / 0.15.
            ("weak ranks", ["--weak", *ranks],
             {"1000 3 x1": [0], "10000 1 x1": [20], "100000 1 x1": [150]},
             "(1 rank(s): 0.000 s); a run of 100000 steps on one thread took 0.150 s, so use "
             "--steps 200000 or more (the steps per rank, which each row runs for every rank "
             "of its own)"))
        for name, args, times, hint in cases:
            with self.subTest(name):
                for f in self.state.iterdir():
                    f.unlink()
                # Under load: the ranks' teams are fixed, so the load cuts nothing.
                result = self.run_tool("--steps", "1000", "--repeat", "1", "--no-capacity",
                                       *args, times=times,
                                       load=14 if "--ranks" in args else 0)
                if hint is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    continue
                self.assertEqual(result.returncode, 1, result.stderr)
                what = "" if name.startswith("weak") else " (the steps per run)"
                self.assertEqual(result.stderr, "scaling-report: the runs were too short to "
                                 f"time {hint}{what}\n")

    def test_too_short_even_at_the_most_steps_points_to_ranks(self):
        # No suggestion past what the sweep takes: pibench's 2147483647 steps, for the
        # threads and for the layouts, whose "no MPI" row is pibench's.
        launcher = self.launcher()
        cases = (
            (["--steps", "2147483647", "--threads", "1,2"],
             {"2147483647 1": [0, 150]}, "2147483647", "0.150 s, so 2 threads would need "
             "about 2863311530 steps"),
            (["--steps", "200000000", "--layouts", "4", "--pibench-mpi", str(self.fake),
              "--launcher", f"{launcher} -n {{ranks}}"],
             {"200000000 4 x1": [0], "2000000000 1 x1": [20], "2147483647 1 x1": [50]},
             "2147483647", "0.050 s, so 4 threads would need about 17179869176 steps"))
        for args, times, most, need in cases:
            with self.subTest(args=args):
                for f in self.state.iterdir():
                    f.unlink()
                result = self.run_tool(*args, "--repeat", "1", times=times)
                self.assertEqual(result.returncode, 1)
                # The calibration stops at the most steps, and scales from that run.
                self.assertIn(f"a run of {most} steps on one thread took {need}, and pibench "
                              f"takes at most {most}", result.stderr)
                self.assertIn(f"at most {most}: even --steps {most} is too short here; sweep "
                              "pibench-mpi with --ranks, whose step counts are 64-bit",
                              result.stderr)
                self.assertNotIn("or more", result.stderr)

    def test_an_out_folder_that_cannot_be_written(self):
        blocker = self.dir / "file"
        blocker.write_text("")
        for out in ("/proc/nope", str(blocker / "sub")):
            with self.subTest(out=out):
                result = self.run_tool("--threads", "1,2", "--out", out)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(f"cannot write to --out {out}", result.stderr)
                self.assertEqual(self.calls(), [])

    def test_errors(self):
        cases = [
            ("fail", ["--threads", "1,2"], "boom"),
            ("garbage", ["--threads", "1,2"], "cannot read the output"),
            ("ok", ["--threads", "1,2", "--pibench", "/nonexistent/pibench"],
             "cannot run /nonexistent/pibench"),
            ("ok", ["--ranks", "2", "--launcher", "/nonexistent/launch -n {ranks}"],
             "cannot run /nonexistent/launch"),
        ]
        # A run that wrote nothing leaves no --out folder, nor the folders above it.
        fresh = self.dir / "fresh"
        for mode, extra, message in cases:
            with self.subTest(mode=mode, extra=extra):
                result = self.run_tool(*extra, "--out", str(fresh / "out"), mode=mode)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(fresh.exists())
        # One that exists stays.
        self.out.mkdir()
        result = self.run_tool("--threads", "1,2", mode="fail")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(list(self.out.iterdir()), [])

    def test_bad_arguments(self):
        for args in (["--threads", "a,b"], ["--threads", "0,2"], ["--repeat", "0"],
                     ["--steps", "2147483648"], ["--layouts", "4", "--steps", "2147483648"],
                     ["--ranks", "2", "--threads", "1,2"],
                     ["--ranks", "2", "--launcher", "mpirun -n 4"], ["--layouts", "0"],
                     ["--layouts", "4", "--launcher", "mpirun --map-by slot:pe={threads}"],
                     ["--layouts", "4", "--threads", "2"], ["--layouts", "4", "--ranks", "2"],
                     ["--dynamic"], ["--fixed-teams", "--ranks", "2"],
                     ["--fixed-teams", "--layouts", "4"], ["--weak", "--layouts", "4"],
                     ["--weak", "--ranks", "2,4", "--steps", str(2**62)]):
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(self.calls(), [])

    # -- Google Benchmark's JSON -------------------------------------------------

    def gbench(self, name="scaling.gbench.json"):
        return json.loads((self.out / name).read_text())

    def iterations(self, document):
        """name: the real_time of each repetition, in order."""
        found = {}
        for b in document["benchmarks"]:
            if b["run_type"] == "iteration":
                self.assertEqual(b["repetition_index"], len(found.get(b["name"], [])))
                self.assertEqual((b["time_unit"], b["iterations"], b["cpu_time"]),
                                 ("ms", 1, b["real_time"]))
                found.setdefault(b["name"], []).append(b["real_time"])
        return found

    def test_every_sweep_writes_google_benchmarks_json(self):
        launcher = self.launcher()
        layout_times = {f"{STEPS} 2 x1": [WARM, 500, 600], f"{STEPS} 1 x2": [WARM, 700, 800],
                        f"{STEPS} 2": [WARM, 900, 950]}
        rank_times = {f"{STEPS} 2 x1": [WARM, 3000, 3100], f"{STEPS} 2 x4": [WARM, 1000, 1100]}
        weak_times = {f"{STEPS} 1": [WARM, 400, 410], f"{2 * STEPS} 2": [WARM, 420, 430]}
        cases = [
            (["--threads", "1,2,4", "--repeat", "5", "--no-capacity"], {}, "scaling",
             {f"pibench/threads:{p}": t for p, t in TEAM_TIMES.items()}),
            # A weak sweep's rows run steps of their own.
            (["--threads", "1,2", "--weak", "--repeat", "2", "--no-capacity"],
             {"times": weak_times}, "scaling",
             {f"pibench/steps:{STEPS}/threads:1": [400, 410],
              f"pibench/steps:{2 * STEPS}/threads:2": [420, 430]}),
            (["--ranks", "4", "--threads", "2", "--repeat", "2", "--pibench-mpi", str(self.fake),
              "--launcher", f"{launcher} -n {{ranks}}"], {"times": rank_times}, "scaling",
             {"pibench-mpi/ranks:1/threads:2": [3000, 3100],
              "pibench-mpi/ranks:4/threads:2": [1000, 1100]}),
            (["--layouts", "2", "--repeat", "2", "--pibench-mpi", str(self.fake), "--launcher",
              f"{launcher} -n {{ranks}}"], {"times": layout_times, "team_cap": 1}, "layouts",
             {"pibench-mpi/ranks:1/threads:2": [500, 600],
              "pibench-mpi/ranks:2/threads:1": [700, 800], "pibench/threads:2": [900, 950]}),
        ]
        for args, options, stem, expected in cases:
            with self.subTest(args=args):
                for f in self.state.iterdir():
                    f.unlink()
                result = self.run_tool("--steps", str(STEPS), *args, **options)
                self.assertEqual(result.returncode, 0, result.stderr)
                document = self.gbench(f"{stem}.gbench.json")
                ours = self.document(f"{stem}.json")
                self.assertEqual(self.iterations(document), expected)
                context = document["context"]
                self.assertEqual(context["host_name"], ours["context"]["host"])
                self.assertEqual(context["date"],
                                 ours["context"]["date"].replace("Z", "+00:00"))
                self.assertEqual(context["num_cpus"], ours["context"]["processor"]["online"])
                self.assertEqual(context["load_avg"], ours["context"]["load_average"]["before"])
                # The result's own context beside Google Benchmark's.
                self.assertEqual(context["program"], ours["context"]["program"])
                self.assertEqual((context["sweep"], context["steps"]), (ours["sweep"], STEPS))
                for name, times in expected.items():
                    entries = [b for b in document["benchmarks"] if b["run_name"] == name]
                    self.assertEqual({b["repetitions"] for b in entries}, {len(times)})
                    aggregates = {b["aggregate_name"]: b["real_time"] for b in entries
                                  if b["run_type"] == "aggregate"}
                    self.assertEqual(set(aggregates), {"mean", "median", "stddev", "cv"})
                    self.assertAlmostEqual(aggregates["median"], median(times)
                                           if len(times) % 2 else sum(times) / 2)
                    self.assertAlmostEqual(aggregates["mean"], sum(times) / len(times))
        # A row whose team ran short says so, as Google Benchmark's label.
        for name in ("pibench-mpi/ranks:1/threads:2", "pibench/threads:2"):
            short = [b for b in document["benchmarks"] if b["run_name"] == name]
            self.assertEqual({b.get("label") for b in short}, {"short team: 1 of 2 threads ran"})
        self.assertNotIn("label", next(b for b in document["benchmarks"]
                                       if b["name"] == "pibench-mpi/ranks:2/threads:1"))

    def test_googles_compare_reads_it_as_compare_does(self):
        tool = Path("/usr/share/benchmark/compare.py")
        python = "/usr/bin/python3"
        if not tool.exists() or subprocess.run([python, "-c", "import scipy.stats"],
                                               capture_output=True).returncode:
            if os.environ.get("CI"):
                self.fail("needs Debian's libbenchmark-tools and python3-scipy")
            self.skipTest("needs Debian's libbenchmark-tools and python3-scipy")
        # Nine runs a side: 1 thread alike, 2 threads 20% slower, 4 threads a
        # little faster with the two sides' runs interleaved.
        base = {1: [400 + 10 * j for j in range(9)], 2: [200 + 2 * j for j in range(9)],
                4: [100 + 3 * j for j in range(9)]}
        new = {1: [405 + 10 * j for j in range(9)], 2: [240 + 2 * j for j in range(9)],
               4: [99 + 3 * j for j in range(9)]}
        sides = {}
        for name, times in (("base", base), ("new", new)):
            for f in self.state.iterdir():
                f.unlink()
            self.out = self.dir / name
            result = self.run_tool("--threads", "1,2,4", "--repeat", "9", "--no-capacity",
                                   "--steps", str(STEPS),
                                   times={f"{STEPS} {p}": [WARM] + t for p, t in times.items()})
            self.assertEqual(result.returncode, 0, result.stderr)
            sides[name] = self.out
        ours = subprocess.run([python, str(TOOL), "compare", str(sides["base"] / "scaling.json"),
                               str(sides["new"] / "scaling.json"), "--out", str(self.dir)],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(ours.returncode, 0, ours.stderr)
        compared = json.loads((self.dir / "compare.json").read_text())
        rows = {r["threads"]: r for r in compared["rows"]}
        theirs = subprocess.run([python, str(tool), "--no-color", "benchmarks",
                                 str(sides["base"] / "scaling.gbench.json"),
                                 str(sides["new"] / "scaling.gbench.json")],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(theirs.returncode, 0, theirs.stderr)
        lines = {line.split()[0]: line.split()[1:] for line in theirs.stdout.splitlines()
                 if line.startswith("pibench/")}
        for threads, row in rows.items():
            with self.subTest(threads=threads):
                name = f"pibench/threads:{threads}"
                time_p, cpu_p, *utest = lines[f"{name}_pvalue"]
                self.assertEqual(" ".join(utest), "U Test, Repetitions: 9 vs 9")
                self.assertEqual(float(time_p), round(row["p_value"], 4))
                self.assertEqual(float(lines[f"{name}_median"][0]), round(row["change"], 4))
        self.assertLess(rows[2]["p_value"], 0.05)
        self.assertAlmostEqual(rows[2]["change"], 248 / 208 - 1)
        self.assertGreater(rows[1]["p_value"], 0.05)


class Fits(unittest.TestCase):
    def test_the_intervals_t_quantile(self):
        sys.path.insert(0, str(TOOL.parent))
        from pibench_report import fits
        # Student's t at 97.5%, from the tables.
        for df, t in ((1, 12.706), (2, 4.303), (5, 2.571), (13, 2.160), (30, 2.042),
                      (1000, 1.962)):
            with self.subTest(df=df):
                self.assertAlmostEqual(fits.t_quantile(0.975, df), t, places=3)

    def test_the_interval_holds_the_law_95_times_in_100(self):
        sys.path.insert(0, str(TOOL.parent))
        from pibench_report import fits
        # 400 sweeps of 1, 2, 4 and 8 threads, five runs each, 3% normal scatter, the
        # same every time: an interval too narrow or too wide misses the 95%.
        for model, law in (("amdahl", amdahl(0.2)), ("gustafson", gustafson(0.2))):
            held = 0
            for seed in range(400):
                spread = random.Random(seed)
                points = [(p, law(p) * (1 + spread.gauss(0, 0.03))) for p in (1, 2, 4, 8)
                          for _ in range(5)]
                low, high = fits.fit(points, model)[0]["ci"]
                held += low <= 0.2 <= high
            with self.subTest(model=model):
                self.assertGreaterEqual(held / 400, 0.92)
                self.assertLessEqual(held / 400, 0.98)

    def test_whose_cost_the_capacity_runs_say(self):
        sys.path.insert(0, str(TOOL.parent))
        from pibench_report import fits
        # 10 ms a thread beyond Amdahl's law; the capacity processes at 8 threads take as
        # long as the team (the processors are slow) or the law's time (the team is).
        law = amdahl(0.2, cost=0.01)
        times = law_times(law, [1, 2, 4, 8], False)
        rows = [{"threads": p, "short": False,
                 "times": [ms / 1000 for ms in times[f"{STEPS} {p}"][1:]]} for p in (1, 2, 4, 8)]
        for row in rows:
            row["median_s"] = statistics.median(row["times"])
        for capacity, whose in ((0.2, "the processors themselves, shared with other work or "
                                      "slower when all are busy, make the cost, not the team"),
                                (0.12, "the cost is the team's own, not the processors'"),
                                (None, None)):
            with self.subTest(capacity=capacity):
                rows[-1]["capacity_s"] = capacity
                fit = fits.fit_rows(rows, "threads", False, "threads")[0]
                self.assertEqual((fit["assessment"], fit["residual_trend"]), ("poor", "grow"))
                said = (f" The capacity runs, independent one-thread processes, took "
                        f"{capacity:.3f} s at 8 threads against the team's "
                        f"{rows[-1]['median_s']:.3f} s: {whose}." if capacity else None)
                if said:
                    self.assertTrue(fit["note"].endswith(said), fit["note"])
                else:
                    self.assertNotIn("capacity runs", fit["note"])

    def test_each_rows_serial_fraction(self):
        sys.path.insert(0, str(TOOL.parent))
        from pibench_report import fits
        # Amdahl's law with f = 0.2 at 4 threads: speedup 1 / (0.2 + 0.8 / 4) = 2.5.
        self.assertAlmostEqual(fits.karp_flatt(4, 2.5), 0.2)
        # Gustafson's with s = 0.2 at 4: scaled speedup 3.4, weak efficiency 0.85.
        self.assertAlmostEqual(fits.gustafson_fraction(4, 0.85), 0.2)
        for count, ratio in ((1, 1.0), (4, None)):
            self.assertIsNone(fits.karp_flatt(count, ratio))
            self.assertIsNone(fits.gustafson_fraction(count, ratio))


class PibenchTeam(unittest.TestCase):
    def test_a_run_that_said_its_team_was_cut_makes_the_row_short(self):
        sys.path.insert(0, str(TOOL.parent))
        from pibench_report.runner import pibench_team
        cut = "pibench: warning: {} of the 8 threads asked ran: with dynamic adjustment on, ..."
        cases = [
            # runs (team seen, warnings), the team
            ([(8, []), (7, [])], 8),  # a sample may miss a thread: the most seen
            ([(8, []), (8, [cut.format(3)]), (8, [cut.format(5)])], 3),  # the smallest said
            ([(None, []), (None, [])], None),
            ([(8, ["pibench: note: STEPS \"1e9\" was read as 1"])], 8),
            # pibench-mpi given as --pibench: its one rank's word
            ([(4, []), (1, ["pibench-mpi: warning: the job's one rank ran fewer than the 4 "
                            "threads asked (rank 0: 1 on 15 processors)"])], 1),
        ]
        for runs, team in cases:
            with self.subTest(runs=runs):
                self.assertEqual(pibench_team([(1.0, seen, said) for seen, said in runs]), team)


class TrustWarnings(unittest.TestCase):
    """The doubts about a sweep's times, from its rows alone."""

    def warnings(self, times, loads=(None, None), steal=None):
        sys.path.insert(0, str(TOOL.parent))
        from pibench_report import doubts as sweeps
        rows = [{"threads": 1, "short": False, "times": times, "program_warnings": []}]
        return sweeps.trust_warnings(rows, "threads", loads, False, True, steal)

    def test_steal_time_from_five_per_cent(self):
        said = "the hypervisor ran other work in 43% of the processors' time during the sweep"
        for steal, expected in ((None, None), (0.0, None), (0.049, None),
                                (0.05, "the hypervisor ran other work in 5% of"),
                                (0.43, said)):
            with self.subTest(steal=steal):
                warnings = self.warnings([1.0, 1.0, 1.0], steal=steal)
                if expected is None:
                    self.assertEqual(warnings, [])
                else:
                    self.assertEqual(len(warnings), 1, warnings)
                    self.assertTrue(warnings[0].startswith(expected), warnings[0])
                    self.assertIn("this virtual machine shares its host's processors",
                                  warnings[0])

    def test_each_doubt_where_it_starts(self):
        load = "the 15-minute load average was "
        cases = (
            # The load: busy from 0.9, before or after.
            ([1.0] * 3, (0.9, 0.89), f"{load}0.90 before the sweep"),
            ([1.0] * 3, (None, 1.5), f"{load}1.50 after the sweep"),
            ([1.0] * 3, (0.89, 0.5), None),
            # A slow first run: over 1.5 times the rest's median, and with two others.
            ([1.6, 1.0, 1.2, 0.8], None, "1 thread(s): 1.600 s against 1.000 s"),
            ([1.5, 1.0, 1.2, 0.8], None, None),
            ([1.6, 1.0], None, None),
            # Outliers: where every other run agrees to the tick, 5% off is not one (the
            # MAD's floor of 1% of the median), 15% off is.
            ([1.0, 1.0, 1.0, 1.0, 1.05], None, None),
            ([1.0, 1.0, 1.0, 1.0, 1.16], None, "1 thread(s): 1.160 s of a median of 1.000 s"),
            # Brief: any run under a tenth of a second.
            ([0.09, 0.1, 0.11], None, "1 thread(s): 0.090 s"),
            ([0.1, 0.1, 0.1], None, None))
        for times, loads, said in cases:
            with self.subTest(times=times, loads=loads):
                warnings = self.warnings(times, loads or (None, None))
                if said is None:
                    self.assertEqual(warnings, [])
                else:
                    self.assertEqual(len(warnings), 1, warnings)
                    self.assertIn(said + ("" if loads else ";"), warnings[0])


    def test_what_cannot_be_from_where_noise_ends(self):
        sys.path.insert(0, str(TOOL.parent))
        from pibench_report import doubts as sweeps

        def said(base_times, efficiency=0.9, capacity=1.0, fixed=False):
            base = {"threads": 1, "times": base_times, "efficiency": 1.0, "speedup": 1.0,
                    "capacity_speedup": capacity, "capacity_times": [1.0] * 3}
            # Two threads' capacity is other processes than the team: any ratio.
            two = {"threads": 2, "times": [0.5] * 3, "efficiency": efficiency,
                   "speedup": None if efficiency is None else 2 * efficiency,
                   "capacity_speedup": 0.5, "capacity_times": [2.0] * 3}
            rows = [base, two]
            return [w.split(":")[0] for w in sweeps.impossible_figures(rows, "threads", fixed)]
        even = [1.0, 1.0, 1.0]
        cases = (
            (even, 1.05, 1.0, False, []),
            (even, 1.06, 1.0, False, ["efficiency above 100%, a speedup beyond the team that "
                                      "ran"]),
            (even, 0.9, 0.95, False, []),
            (even, 0.9, 0.94, False, ["a capacity ratio below 1 at 1 thread(s)"]),
            # With --fixed-teams the team is another program: its ratio may be anything.
            (even, 0.9, 0.5, True, []),
            ([0.75, 1.0, 1.25], 0.9, 1.0, False, []),
            ([0.74, 1.0, 1.25], 0.9, 1.0, False, ["the baseline's runs (1 thread(s)) spread "
                                                  "by more than half their median of 1.000 s"]),
            # No speedup drawn from it: the other row ran short.
            ([0.74, 1.0, 1.25], None, 1.0, False, []),
        )
        for times, efficiency, capacity, fixed, expected in cases:
            with self.subTest(times=times, efficiency=efficiency, capacity=capacity):
                self.assertEqual(said(times, efficiency, capacity, fixed), expected)

    def test_what_cannot_be_in_a_weak_sweep(self):
        sys.path.insert(0, str(TOOL.parent))
        from pibench_report import doubts as sweeps
        # Twice the work on two threads in less time than one thread's: past the 5%
        # margin, the baseline was slowed. The one-thread capacity run is the team's
        # command again; a baseline spread beyond half its median spoils every figure.
        cases = (
            ([1.0] * 3, 1.05, 1.0, []),
            ([1.0] * 3, 1.06, 1.0, ["weak efficiency above 100%, more work than the "
                                    "baseline's in less time"]),
            ([1.0] * 3, 0.9, 0.94, ["a capacity ratio below 1 at 1 thread(s)"]),
            ([0.74, 1.0, 1.25], 0.9, 1.0, ["the baseline's runs (1 thread(s)) spread by more "
                                           "than half their median of 1.000 s"]))
        for times, efficiency, capacity, expected in cases:
            with self.subTest(times=times, efficiency=efficiency, capacity=capacity):
                base = {"threads": 1, "times": times, "weak_efficiency": 1.0,
                        "capacity_efficiency": capacity, "capacity_times": [1.0] * 3}
                two = {"threads": 2, "times": [1.0] * 3, "weak_efficiency": efficiency}
                said = sweeps.impossible_figures([base, two], "threads", False)
                self.assertEqual([w.split(":")[0] for w in said], expected)
                if efficiency > 1.05:
                    self.assertIn("2 thread(s): 106.0%, 2 times the work in less time, its "
                                  "runs 1.000 to 1.000 s", said[0])
                    self.assertEqual(two["marked"], ["weak_efficiency", "serial_fraction"])
                if capacity < 0.95:
                    self.assertEqual(base["marked"], ["capacity_efficiency", "runtime_overhead"])


    def test_a_capacity_runs_doubts_are_not_the_teams(self):
        sys.path.insert(0, str(TOOL.parent))
        from pibench_report import doubts as sweeps
        row = {"threads": 1, "short": False, "times": [1.0] * 5, "program_warnings": [],
               "capacity_times": [1.0, 1.0, 1.0, 1.0, 1.5]}
        warnings = sweeps.trust_warnings([row], "threads", (None, None), False, True)
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("1 thread(s), capacity: 1.500 s of a median of 1.000 s", warnings[0])
        self.assertEqual(row["doubts"], [])
        row = dict(row, times=[1.0, 1.0, 1.0, 1.0, 1.5], capacity_times=[1.0] * 5)
        sweeps.trust_warnings([row], "threads", (None, None), False, True)
        self.assertEqual(row["doubts"], ["outliers (1 thread(s): 1.500 s of a median of "
                                         "1.000 s)"])


class StealTime(unittest.TestCase):
    """The share of processor time a hypervisor gave to other work, from
    /proc/stat's first line."""

    def test_read_and_shared(self):
        sys.path.insert(0, str(TOOL.parent))
        from pibench_report import context
        folder = Path(tempfile.mkdtemp(prefix="steal-test-"))
        self.addCleanup(shutil.rmtree, folder)
        stat = folder / "stat"
        self.addCleanup(setattr, context, "PROC_STAT", context.PROC_STAT)
        context.PROC_STAT = str(stat)
        # user nice system idle iowait irq softirq steal guest guest_nice: guest
        # time is inside user time, so it is not counted twice.
        cases = (("cpu  100 0 50 800 10 0 5 35 20 0\ncpu0 1 2 3 4 5 6 7 8 9 0\n", (1000, 35)),
                 ("cpu  1 2 3 4 5 6 7 8\n", (36, 8)),
                 ("cpu  1 2 3 4\n", None),
                 ("intr 1 2 3 4 5 6 7 8 9\n", None),
                 (None, None))
        for text, expected in cases:
            with self.subTest(text=text):
                if text is None:
                    stat.unlink(missing_ok=True)
                else:
                    stat.write_text(text)
                self.assertEqual(context.processor_times(), expected)
        self.assertEqual(context.steal_share((1000, 35), (2000, 135)), 0.1)
        self.assertEqual(context.steal_share((1000, 35), (4000, 35)), 0.0)
        for before, after in (((1000, 35), None), (None, (2000, 135)), ((1000, 35), (1000, 35))):
            self.assertIsNone(context.steal_share(before, after))


class LoadWarning(unittest.TestCase):
    def test_fires_where_libgomp_starts_taking_threads(self):
        tool = load_tool()
        for load, taken in ((None, None), (0.0, None), (0.89, None), (0.9, "1 thread "),
                            (1.4, "1 thread "), (1.9, "2 threads"), (7.95, "8 threads")):
            with self.subTest(load=load):
                warning = tool.load_warning(load)
                if taken is None:
                    self.assertIsNone(warning)
                else:
                    self.assertIn(f"takes {taken}", warning)


if __name__ == "__main__":
    unittest.main(verbosity=2)
