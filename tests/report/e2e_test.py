"""The report as whole processes, for what only they show: the real pibench
under a fake load, the machine's own readings through the preloaded
getloadavg and /proc/stat, progress on a terminal, --pin's affinity,
capacity processes that really run together, the installed copy's recorded
path, the message of a python without scipy, Google's compare.py on the
Google Benchmark JSON, compare --run on the real pibench, the exit statuses
through the command, a signal sent to the report alone mid-run, what the
launcher's environment holds, and two history adds at once. The stand-ins
are fakes.place's. Every report runs in a session of its own, a marker in
its environment, and must leave nothing running.

Set by CTest: PIBENCH (the real pibench), PIBENCH_FAKE_LOADAVG (the
preloadable fake load average), PIBENCH_OPENMP (libgomp cuts teams by the
15-minute load), PIBENCH_SCIPY_PYTHON (a python3 that imports scipy),
PIBENCH_MPI and MPIEXEC where pibench-mpi was built against Open MPI, and
PIBENCH_CROSS in a cross build, whose pibench and fake load are the target's."""

import contextlib
import csv
import io
import itertools
import json
import os
import shlex
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import fakes
from fakes import TOOL, WARM

sys.path.insert(0, str(fakes.HERE.parent))
import launches  # noqa: E402
from mpi_launch import fake_load, mpi_environment, quiet_machine  # noqa: E402

CROSS = bool(os.environ.get("PIBENCH_CROSS"))
PIBENCH = "" if CROSS else os.environ.get("PIBENCH", "")
# Given where pibench-mpi was built against Open MPI, with its mpirun.
PIBENCH_MPI = "" if CROSS else os.environ.get("PIBENCH_MPI", "")
MPIEXEC = os.environ.get("MPIEXEC", "")
FAKE_LOADAVG = "" if CROSS else os.environ.get("PIBENCH_FAKE_LOADAVG", "")
OPENMP = os.environ.get("PIBENCH_OPENMP", "")
DEBIAN_PYTHON = "/usr/bin/python3"
STEAL_WARNING = "the hypervisor ran other work in "
STEPS = 1200


def imports_scipy(python, env=None):
    return subprocess.run([python, "-c", "import scipy.stats"], capture_output=True,
                          env=env, timeout=120).returncode == 0


def scipy_python():
    named = os.environ.get("PIBENCH_SCIPY_PYTHON")
    if named:
        return named
    return next((p for p in (sys.executable, DEBIAN_PYTHON)
                 if os.path.exists(p) and imports_scipy(p)), None)


SCIPY_PYTHON = scipy_python()


MARKS = itertools.count()


@contextlib.contextmanager
def report_process(cmd, env, **options):
    """The report started as cmd (Popen's options), in a session of its own,
    a marker in its environment that all it starts inherits. However the
    block ends, nothing of it is left: a report still running is stopped as
    a supervisor would stop it (SIGTERM, upon which it ends its runs), then
    its session and every marked process are killed. The process's `left`:
    the argv of each marked process found still there."""
    marker = f"PIBENCH_REPORT_TEST_{os.getpid()}_{next(MARKS)}"
    process = subprocess.Popen(cmd, env={**env, marker: "1"}, start_new_session=True,
                               **options)
    process.marker = marker
    try:
        yield process
    finally:
        if process.poll() is None:
            launches.stop_session(process.pid)
        launches.end_session(process.pid)
        if process.poll() is None:
            process.kill()
        process.wait()
        for pipe in (process.stdout, process.stderr):
            if pipe is not None:
                pipe.close()
        process.left = launches.end_marked(marker)


def needs(what, missing):
    """Skips a test without what it needs; on CI, but for a cross build's
    own reasons, fails instead."""
    if missing:
        if os.environ.get("CI") and not CROSS:
            raise AssertionError(f"needs {what}")
        raise unittest.SkipTest(f"needs {what}")


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="report-e2e-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.out = self.dir / "out"
        self.state = self.dir / "state"

    def env(self, plan=None, load=None, extra=None):
        """The tool's environment: the caller's, less what a sweep records, the
        stand-ins' plan, and the fake load where given (also the tool's own reading)."""
        env = fakes.clean_environment()
        env.update(fakes.write_plan(self.state, plan or {}))
        if load is not None:
            env = fake_load(env, FAKE_LOADAVG, load)
        env.update(extra or {})
        return env

    def tool(self, *words, python=None, env=None, cwd=None, script=TOOL, **options):
        """The report as a process: its status and output. It must leave
        nothing running."""
        cmd = [python or sys.executable, str(script), *map(str, words)]
        with report_process(cmd, env if env is not None else self.env(**options), cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True) as process:
            try:
                out, err = process.communicate(timeout=300)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"{shlex.join(cmd)}: no end after 300 s") from None
        self.assertEqual(process.left, [], f"{shlex.join(cmd)} left these running")
        return subprocess.CompletedProcess(cmd, process.returncode, out, err)

    def stand_in(self, name="pibench"):
        return fakes.place(self.dir / "bin", name)

    def calls(self):
        return fakes.Record(self.state).read()

    def document(self, folder=None, name="scaling.json"):
        document = json.loads(((folder or self.out) / name).read_text())
        # The steal time is the host's: its warning is not these tests'.
        document["warnings"] = [w for w in document.get("warnings", [])
                                if not w.startswith(STEAL_WARNING)]
        return document

    # -- the real pibench -------------------------------------------------------------

    def calibrated_steps(self, seconds, env):
        """Steps that last about `seconds` on one thread, by the fastest of three
        runs: a run slowed by the load would make the steps too few."""
        def one_thread(steps):
            line = subprocess.run([PIBENCH, str(steps), "1"], capture_output=True, text=True,
                                  check=True, timeout=120, env=env).stdout.splitlines()[2]
            begin, end = line.rsplit("(", 1)[1].rstrip(")").split(", ")
            return (int(end) - int(begin)) / 1000
        steps, took = 1 << 22, 0.0
        while took < 0.05 and steps < 1 << 30:
            steps *= 4
            took = min(one_thread(steps) for _ in range(3))
        return min(2147483647, int(steps * seconds / max(took, 0.001)))

    def test_a_busy_machine_through_the_real_pibench(self):
        if OPENMP != "libgomp":
            # Only libgomp cuts a team by the load: a clang build's libomp has
            # nothing here to show, and the release build runs it.
            raise unittest.SkipTest(f"libgomp's cut by the load; this build's runtime: {OPENMP}")
        needs("the real pibench and the fake load", not (PIBENCH and FAKE_LOADAVG))
        # libgomp takes the 15-minute load off the team: at 14, a team of one thread.
        # The 1- and 5-minute loads differ, and no one reads them as the 15-minute.
        steps = self.calibrated_steps(0.2, quiet_machine(fakes.clean_environment(),
                                                          FAKE_LOADAVG))
        ran = self.tool("--pibench", PIBENCH, "--out", self.out, "--steps", steps, "--threads",
                        "1,2", "--repeat", "1", "--no-capacity", load=(30, 22, 14))
        self.assertEqual(ran.returncode, 0, ran.stderr)
        rows = list(csv.DictReader(io.StringIO((self.out / "scaling.csv").read_text())))
        self.assertEqual([(r["team"], r["speedup"], r["efficiency"]) for r in rows],
                         [("1", "1.000", "1.000"), ("1", "", "")])
        document = self.document()
        self.assertEqual([(r["short"], r["speedup"]) for r in document["results"]],
                         [(False, 1.0), (True, None)])
        lines = [line for line in ran.stdout.splitlines()
                 if not line.startswith((f"warning: {STEAL_WARNING}", "bound: ", "fit: ",
                                         "no fit: "))]
        self.assertEqual(lines[2].split()[:2], ["2", "1*"])
        self.assertEqual(lines[2].split()[5:7], ["\u2014", "\u2014"])
        warnings = document["warnings"]
        # Why, in pibench's own words: the load it ran under.
        self.assertRegex(warnings[0], r"^1 of 2 rows ran short \(fewer threads ran than asked\)"
                                      r", .*Why: pibench: .*\b14\b.*--fixed-teams")
        self.assertIn("the 15-minute load average was 14.00 before and 14.00 after the sweep",
                      warnings[1])
        self.assertEqual(lines[3:5], [f"* {warnings[0]}", f"warning: {warnings[1]}"])
        self.assertEqual(len(lines), 3 + len(warnings), ran.stdout)
        # The probe built beside the program answered, and each row's bound is
        # its steps at that rate over the one processor its team of one used.
        divider = document["context"]["divider"]
        self.assertRegex(divider["divider"], r"^(SSE2|AVX2|AVX-512), \d+ lanes$")
        for row in document["results"]:
            self.assertAlmostEqual(row["bound_s"], int(steps) * divider["ns_per_term"] * 1e-9,
                                   delta=row["bound_s"] * 1e-3)

    def test_compare_run_on_the_real_pibench_against_itself(self):
        needs("the built pibench (a cross build's runs on its target)", not PIBENCH)
        env = quiet_machine(fakes.clean_environment(), FAKE_LOADAVG)
        # Steps of 0.4 s, so that a busy moment cannot make a 2-thread run too short to time.
        steps = self.calibrated_steps(0.4, env)
        copy = self.dir / "pibench-copy"
        shutil.copy(PIBENCH, copy)
        # The thread sweep with its capacity runs, both interleaved.
        ran = self.tool("compare", "--run", PIBENCH, copy, "--threads", "1,2", "--repeat", "3",
                        "--steps", steps, "--out", self.out, env=env)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        report = json.loads((self.out / "compare.json").read_text())
        self.assertTrue(report["paired"])
        self.assertEqual([r["threads"] for r in report["rows"]], [1, 2])
        for row in report["rows"]:
            # Three pairs give no interval at all: their least p-value is 0.25.
            self.assertEqual((row["verdict"], row["change_low"]), ("inconclusive", None))
            self.assertEqual(row["test"], "wilcoxon")
            self.assertGreaterEqual(row["p_value"], 0.25)
        for side in ("base", "new"):
            document = self.document(self.out / side)
            self.assertRegex(document["context"]["program"]["version"], r"^\d+\.\d+\.\d+")
            self.assertEqual(document["interleaved"]["side"], side)
            for row in document["results"]:
                self.assertEqual(len(row["times"]), 3)
                self.assertEqual(len(row["capacity_times"]), 3)
                if FAKE_LOADAVG:
                    self.assertFalse(row["short"], row)
        # A warm-up pair and three more, for the team and the capacity runs of each row.
        self.assertEqual(len(report["base"]["interleaved"]["first"]), 2 * 2 * 4)

    # -- the machine's readings ----------------------------------------------------------

    def test_the_machines_readings_load_and_steal(self):
        needs("the fake load average (a cross build's is the target's)", not FAKE_LOADAVG)
        # The three averages apart, as on a machine whose load is falling: the
        # 15-minute one is what libgomp takes off the teams, before and after.
        ran = self.tool("--pibench", self.stand_in(), "--out", self.out, "--threads", "1,2",
                        "--repeat", "1", "--steps", STEPS, "--no-capacity",
                        load=(3.5, 2.5, 1.25))
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertIn("scaling-report: warning: the 15-minute load average is 1.25: libgomp, "
                      "with dynamic adjustment on, takes 1 thread off every team",
                      ran.stderr)
        document = self.document()
        self.assertEqual(document["load_15min"], {"before": 1.25, "after": 1.25})
        self.assertEqual(document["context"]["load_average"],
                         {"before": [3.5, 2.5, 1.25], "after": [3.5, 2.5, 1.25]})
        said = [w for w in document["warnings"] if w.startswith("the 15-minute load")]
        self.assertEqual(len(said), 1, document["warnings"])
        self.assertTrue(said[0].startswith("the 15-minute load average was 1.25 before and 1.25 "
                                           "after the sweep: other work"), said[0])
        # Linux's /proc/stat has had its steal column since 2.6.11.
        steal = document["context"]["steal"]
        self.assertIsInstance(steal, float)
        self.assertTrue(0.0 <= steal <= 1.0, steal)

    # -- processes ------------------------------------------------------------------------

    def test_progress_on_a_terminal_only(self):
        import pty
        import select
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        cmd = [sys.executable, str(TOOL), "--pibench", str(self.stand_in()), "--out",
               str(self.out), "--threads", "1,2", "--repeat", "2", "--no-capacity", "--steps",
               str(STEPS)]
        with report_process(cmd, self.env(), stdout=subprocess.PIPE,
                            stderr=terminal) as process:
            os.close(terminal)
            said = b""
            while True:
                ready, _, _ = select.select([controller], [], [], 120)
                if not ready:
                    break
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the terminal closed
                    break
                if not chunk:
                    break
                said += chunk
            process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0)
        lines = said.decode().replace("\r", "").splitlines()
        # A warm-up and two timed runs for each of two counts: six runs.
        runs = [line for line in lines if " of 6" in line]
        self.assertEqual(len(runs), 6, lines)
        self.assertRegex(runs[0], r"^scaling-report: 1 thread\(s\), warm-up: run 1 of 6, "
                                  r"about \d+ s left$")
        self.assertEqual(runs[-1], "scaling-report: 2 thread(s): run 6 of 6")

    def test_capacity_processes_run_together(self):
        # 1202 steps over 4 processes: ceil gives 301 each, floor would lose two steps.
        key = "301 1"
        ran = self.tool("--pibench", self.stand_in(), "--out", self.out, "--steps", "1202",
                        "--threads", "4", "--repeat", "2", plan={"rounds": {key: 4}})
        self.assertEqual(ran.returncode, 0, ran.stderr)
        runs = [c for c in self.calls() if c["key"] == key]
        self.assertEqual(len(runs), 3 * 4)  # a warm-up round and two timed ones
        for k in range(3):
            batch = [c for c in runs if c["seq"] // 4 == k]
            self.assertEqual(len(batch), 4)
            # Every process of a round saw all the others started.
            self.assertTrue(all(c["together"] for c in batch), f"round {k}: {batch}")

    @unittest.skipUnless(hasattr(os, "sched_setaffinity"), "no processor affinity here")
    def test_pin(self):
        cpus = sorted(os.sched_getaffinity(0))
        ran = self.tool("--pibench", self.stand_in(), "--out", self.out, "--steps", STEPS,
                        "--threads", "1,2", "--repeat", "2", "--pin")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        calls = self.calls()
        pinned = {"OMP_PROC_BIND": "close", "OMP_PLACES": "cores"}
        teams = [c for c in calls if c["key"] == f"{STEPS} 2"]
        self.assertEqual([c["omp"] for c in teams], [pinned] * 3)
        capacity = [c for c in calls if c["key"] == f"{STEPS // 2} 1"]
        self.assertEqual(len(capacity), 6)
        for k in range(3):
            batch = [c for c in capacity if c["seq"] // 2 == k]
            self.assertTrue(all(len(c["affinity"]) == 1 for c in batch), batch)
            expected = sorted({cpus[0], cpus[1 % len(cpus)]})
            self.assertEqual(sorted({c["affinity"][0] for c in batch}), expected)
        self.assertEqual(self.document()["omp_environment"], pinned)

    def test_the_launchers_environment_and_the_exit_race(self):
        # Across hosts: Open MPI's keepalive, the one the user set kept; the teams
        # asked (OMP_DYNAMIC=false) in the ranks too. The second launch ends with
        # Open MPI's exit race after the whole report, through real pipes: kept.
        launcher = fakes.place(self.dir / "bin", "launch", fakes.launch_main)
        mpi = self.stand_in("pibench-mpi")
        hostfile = self.dir / "hosts"
        ran = self.tool("--pibench-mpi", mpi, "--out", self.out,
                        "--ranks", "2", "--threads", "2", "--repeat", "1", "--steps", STEPS,
                        "--launcher", f"{launcher} --hostfile {hostfile} -n {{ranks}}",
                        plan={"exit_race": {"1": "race"}},
                        extra={"OMPI_MCA_oob_tcp_keepalive_time": "9"})
        self.assertEqual(ran.returncode, 0, ran.stderr)
        keepalive = {"OMPI_MCA_oob_tcp_keepalive_time": "9",
                     "OMPI_MCA_oob_tcp_keepalive_intvl": "2",
                     "OMPI_MCA_oob_tcp_keepalive_probes": "3"}
        launches = fakes.Record(self.state).read("launches")
        self.assertEqual([launch["env"] for launch in launches],
                         [{"OMP_DYNAMIC": "false", **keepalive}] * 4)
        self.assertEqual([" ".join(launch["words"]) for launch in launches],
                         [f"--hostfile {hostfile} -n {r} {mpi} {STEPS} 2" for r in (1, 1, 2, 2)])
        self.assertEqual([(c["ranks"], c["omp"]) for c in self.calls()],
                         [(r, {"OMP_DYNAMIC": "false"}) for r in ("1", "1", "2", "2")])
        self.assertIn("1 of the 4 runs (warm-ups included) ended with Open MPI's exit race and "
                      "were kept", self.document()["warnings"][-1])

    def test_an_installed_copy_records_its_program_absolute_outside_the_folder(self):
        # Installed as the package installs it, run from three folders down:
        # its default pibench lies outside, and ../../../ would name another
        # file from another folder.
        root = Path(os.path.realpath(self.dir))
        prefix = root / "prefix"
        (prefix / "bin").mkdir(parents=True)
        shutil.copy(TOOL, prefix / "bin" / "scaling-report")
        shutil.copytree(TOOL.parent / "pibench_report", prefix / "share" / "pibench" /
                        "pibench_report", ignore=shutil.ignore_patterns("__pycache__"))
        fakes.place(prefix / "bin", "pibench")
        below = root / "a" / "b" / "c"
        below.mkdir(parents=True)
        for home, shown in ((root / "home", str(prefix / "bin" / "pibench")),
                            (root, "~/prefix/bin/pibench")):
            with self.subTest(home=home):
                out = below / f"out-{home.name}"
                ran = self.tool("--threads", "1", "--repeat", "1", "--steps", STEPS,
                                "--no-capacity", "--out", out.name,
                                script=prefix / "bin" / "scaling-report", cwd=below,
                                env=self.env(extra={"HOME": str(home)}))
                self.assertEqual(ran.returncode, 0, ran.stderr)
                context = json.loads((out / "scaling.json").read_text())["context"]
                self.assertEqual(context["program"]["path"], shown)

    # -- pythons and Google's tools --------------------------------------------------------

    def test_compare_needs_no_more_than_pythons_own_library(self):
        # A virtual environment's python3, which sees none of Debian's packages:
        # compare's tests and intervals are its own.
        venv = self.dir / "venv"
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True,
                       timeout=300)
        base, new = self.dir / "base.json", self.dir / "new.json"
        base.write_text(json.dumps(fakes.result(fakes.thread_rows({1: 1}))))
        new.write_text(json.dumps(fakes.result(fakes.thread_rows({1: 1.5}))))
        ran = self.tool("compare", base, new, "--out", self.out,
                        python=str(venv / "bin" / "python3"))
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(json.loads((self.out / "compare.json").read_text())["rows"][0]["verdict"],
                         "slower")

    def test_googles_compare_reads_it_as_compare_does(self):
        tool = Path("/usr/share/benchmark/compare.py")
        needs("Debian's libbenchmark-tools and a python3 with scipy",
              not tool.exists() or SCIPY_PYTHON is None)
        # Nine runs a side: 1 thread alike, 2 threads 20% slower, 4 threads a
        # little faster; each side's sweep in-process, the two tools as processes.
        base = {1: [400 + 10 * j for j in range(9)], 2: [200 + 2 * j for j in range(9)],
                4: [100 + 3 * j for j in range(9)]}
        new = {1: [405 + 10 * j for j in range(9)], 2: [240 + 2 * j for j in range(9)],
               4: [99 + 3 * j for j in range(9)]}
        sides = {}
        for name, times in (("base", base), ("new", new)):
            sides[name] = self.dir / name
            ran = fakes.sweep(["--pibench", "pibench", "--threads", "1,2,4", "--repeat", "9",
                               "--no-capacity", "--steps", STEPS, "--out", sides[name]],
                              {"times": {f"{STEPS} {p}": [WARM] + t for p, t in times.items()}})
            self.assertEqual(ran.status, 0, ran.stderr)
        ours = self.tool("compare", sides["base"] / "scaling.json", sides["new"] / "scaling.json",
                         "--out", self.dir)
        self.assertEqual(ours.returncode, 0, ours.stderr)
        compared = json.loads((self.dir / "compare.json").read_text())
        rows = {r["threads"]: r for r in compared["rows"]}
        theirs = subprocess.run([SCIPY_PYTHON, str(tool), "--no-color", "benchmarks",
                                 str(sides["base"] / "scaling.gbench.json"),
                                 str(sides["new"] / "scaling.gbench.json")],
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(theirs.returncode, 0, theirs.stderr)
        lines = {line.split()[0]: line.split()[1:] for line in theirs.stdout.splitlines()
                 if line.startswith("pibench/")}
        for threads, row in rows.items():
            with self.subTest(threads=threads):
                name = f"pibench/threads:{threads}"
                time_p, cpu_p, *utest = lines[f"{name}_pvalue"]
                self.assertEqual(" ".join(utest), "U Test, Repetitions: 9 vs 9")
                # The same runs: their U test (scipy's, by the normal law) agrees
                # with compare's exact one to a few hundredths, and their change of
                # the median is the ratio of the medians compare read.
                self.assertAlmostEqual(float(time_p), row["p_value"], delta=0.02)
                self.assertEqual(float(lines[f"{name}_median"][0]),
                                 round(row["new_median_s"] / row["base_median_s"] - 1, 4))
        self.assertLess(rows[2]["p_value"], 0.05)
        self.assertAlmostEqual(rows[2]["new_median_s"] / rows[2]["base_median_s"], 248 / 208)
        self.assertGreater(rows[1]["p_value"], 0.05)

    # -- the command's exit statuses ---------------------------------------------------------

    def history_results(self):
        """A history of four past results of one fingerprint, and new results
        against it: 30% slower; every row's team short; its program gone."""
        template = json.loads((fakes.ROOT / "tests" / "data" / "history-base.json").read_text())

        def written(name, minute, factor, short=False, program=None):
            document = json.loads(json.dumps(template))
            document["context"]["date"] = f"2026-12-19T09:{minute:02d}:00Z"
            for row in document["results"]:
                row["times"] = [round(t * factor, 3) for t in row["times"]]
                row["median_s"] = sorted(row["times"])[len(row["times"]) // 2]
                if short:
                    row.update(team=1, short=True)
            if program is not None:
                document["context"]["program"]["path"] = program
            path = self.dir / f"{name}.json"
            path.write_text(json.dumps(document))
            return path
        db = self.dir / "history.sqlite"
        past = [written(f"past-{k}", k, f) for k, f in enumerate((1.0, 1.02, 0.98, 1.01), 1)]
        added = self.tool("history", "add", "--db", db, *past)
        self.assertEqual(added.returncode, 0, added.stderr)
        return db, {"slower": written("slower", 30, 1.3),
                    "short": written("short", 31, 1.3, short=True),
                    "gone": written("gone", 32, 1.3, program=str(self.dir / "gone" / "pibench"))}

    def test_exit_statuses_through_the_command(self):
        # 0 done; 1 --fail-above crossed; 2 bad use; 3 a program that could not
        # run, or whose output could not be read, or whose runs were too short
        # to time; 4 a check that could judge no row under --fail-above. The
        # errors are one line, under a load the sweep would warn of once begun.
        program = self.stand_in()
        sweep = ["--out", self.out, "--threads", "1", "--repeat", "1", "--steps", STEPS,
                 "--no-capacity"]
        base, new = self.dir / "base.json", self.dir / "new.json"
        base.write_text(json.dumps(fakes.result(fakes.thread_rows({1: 1}))))
        new.write_text(json.dumps(fakes.result(fakes.thread_rows({1: 1.5}))))
        db, checked = self.history_results()
        nowhere = "/nonexistent/pibench"
        cases = [
            # words, the plan, status, what standard error says (its one line, for 3)
            (["--pibench", program, *sweep], {}, 0, None),
            (["--pibench", program, *sweep], {"mode": "fail"}, 3,
             f"scaling-report: {program} {STEPS} 1 failed: boom"),
            (["--pibench", nowhere, *sweep], {}, 3,
             f"scaling-report: cannot run {nowhere}: No such file or directory"),
            (["--pibench", "/bin/true", *sweep], {}, 3,
             f"scaling-report: cannot read the output of /bin/true {STEPS} 1: ''"),
            (["--pibench", "/etc/passwd", *sweep], {}, 3,
             "scaling-report: cannot run /etc/passwd: Permission denied"),
            (["--pibench", program, *sweep], {"times": {f"{STEPS} 1": [0, 0]}}, 3,
             "scaling-report: the runs were too short to time (1 thread(s): 0.000 s)"),
            (["--pibench", program, *sweep, "--repeat", "0"], {}, 2,
             "error: argument --repeat"),
            (["--pibench", program, *sweep, "--out", "/proc/nope"], {}, 2,
             "scaling-report: cannot write to --out /proc/nope: No such file or directory"),
            (["compare", base, new, "--out", self.out], {}, 0, None),
            (["compare", base, new, "--out", self.out, "--fail-above", "10"], {}, 1,
             "threads 1: slower by +50.0%"),
            (["compare", base, self.dir / "missing.json", "--out", self.out], {}, 2,
             "cannot read new"),
            (["compare", "--run", nowhere, program, *sweep], {}, 3,
             f"scaling-report: cannot run {nowhere}: No such file or directory"),
            (["history", "list", "--db", self.dir / "none.sqlite"], {}, 2, "no history at"),
            (["history", "check"], {}, 2, "error: the following arguments are required"),
            (["history", "check", "--db", db, checked["slower"], "--fail-above", "5"], {}, 1,
             "scaling-report history: threads 1: slower by +"),
            (["history", "check", "--db", db, checked["short"], "--fail-above", "5"], {}, 4,
             "scaling-report history: no row could be judged, so --fail-above cannot pass: "
             "see why each was left out"),
            (["history", "check", "--db", db, checked["gone"], "--confirm", program], {}, 3,
             f"scaling-report history: the new result's program {self.dir / 'gone' / 'pibench'} "
             "is gone, so its rows cannot be confirmed: keep the build, or check without "
             "--confirm"),
        ]
        for k, (words, plan, status, said) in enumerate(cases):
            with self.subTest(words=words[:2], plan=plan, status=status):
                # The stand-ins count their runs afresh.
                self.state = self.dir / f"state-{k}"
                ran = self.tool(*words, plan=plan, load=14 if FAKE_LOADAVG else None)
                self.assertEqual(ran.returncode, status, ran.stdout + ran.stderr)
                self.assertNotIn("Traceback", ran.stderr)
                if status == 3:
                    self.assertEqual(len(ran.stderr.splitlines()), 1, ran.stderr)
                    self.assertTrue(ran.stderr.startswith(said), ran.stderr)
                elif said is not None:
                    self.assertIn(said, ran.stderr)

    # -- a signal to the report alone ----------------------------------------------------------

    def stopped_mid_run(self, words, env, ready, name):
        """The report of words sent the signal name, alone, once ready(the argv
        of each process it started) holds: its status, its standard error, and
        the argv of each process of it still running 30 s after it ended."""
        cmd = [sys.executable, str(TOOL), *map(str, words)]
        with report_process(cmd, env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True) as process:
            deadline = time.monotonic() + 120
            while True:
                started = [argv for pid, argv in launches.marked_processes(process.marker).items()
                           if pid != process.pid]
                if ready(started):
                    break
                if process.poll() is not None or time.monotonic() > deadline:
                    out, err = process.communicate()
                    self.fail(f"the runs never started: {started}, status {process.returncode}: "
                              f"{err}")
                time.sleep(0.05)
            os.kill(process.pid, getattr(signal, name))
            try:
                _, err = process.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                self.fail(f"the report went on for 60 s after {name}")
            # Open MPI's ranks end themselves a moment after their mpirun.
            deadline = time.monotonic() + 30
            while launches.marked_processes(process.marker) and time.monotonic() < deadline:
                time.sleep(0.05)
        return process.returncode, err, process.left

    def check_stopped(self, words, env, ready, run, names):
        for name in names:
            with self.subTest(signal=name):
                status, err, left = self.stopped_mid_run(words, env, ready, name)
                self.assertEqual(left, [], f"left running after {name}")
                signum = getattr(signal, name)
                if signum == signal.SIGKILL:
                    # No word from a process killed outright.
                    self.assertEqual((status, err), (-signum, ""))
                    continue
                self.assertEqual(status, 128 + signum, err)
                runs = run.count(", ") + 1
                self.assertEqual(err.splitlines(), [
                    f"scaling-report: stopped by {name}: ended {runs} run{'s' * (runs > 1)} "
                    f"({run})"])

    def test_a_signal_to_the_report_alone_ends_all_it_started(self):
        # Each run lasts ten minutes. A program that runs pibench as its child,
        # as a script that does not exec would: its process group holds both.
        # Killed outright, the report can end only its own child, by the
        # parent-death signal: that case runs the stand-in itself. And a
        # launcher that, ended, leaves its rank running, in a process group of
        # its own as Open MPI's ranks are.
        standin = self.stand_in()
        script = self.dir / "script" / "pibench"
        script.parent.mkdir()
        script.write_text(f"#!/bin/sh\n{shlex.quote(str(standin))} \"$@\"\n")
        script.chmod(0o755)
        launcher = fakes.place(self.dir / "bin", "launch", fakes.launch_main)
        env = self.env(plan={"sleep": 600, "rank_group": True})
        threads = ["--threads", "1", "--repeat", "1", "--steps", STEPS, "--no-capacity", "--out",
                   self.out]
        ranks = ["--ranks", "1", "--threads", "1", "--repeat", "1", "--steps", STEPS,
                 "--pibench-mpi", self.stand_in("pibench-mpi"), "--launcher",
                 f"{launcher} -n {{ranks}}", "--out", self.out]

        def running(count):
            return lambda started: sum(argv[-2:] == [str(STEPS), "1"] for argv in started) >= count
        cases = (
            # words, the processes of its first run, the run said, the signals
            (["--pibench", script, *threads], 2, f"pibench {STEPS} 1",
             ("SIGTERM", "SIGINT", "SIGHUP")),
            (["--pibench", standin, *threads], 1, f"pibench {STEPS} 1", ("SIGTERM", "SIGKILL")),
            (ranks, 2, f"launch -n 1 pibench-mpi {STEPS} 1", ("SIGTERM", "SIGINT", "SIGHUP")),
            # compare --run's duet: base and new at once, each started from a thread.
            (["compare", "--run", self.stand_in("base"), self.stand_in("new"), "--duet",
              *threads], 2, f"base {STEPS} 1, new {STEPS} 1", ("SIGTERM",)),
        )
        for words, count, run, names in cases:
            with self.subTest(run=run, program=words[1] if words[0] == "--pibench" else None):
                self.check_stopped(words, env, running(count), run, names)

    @unittest.skipUnless(PIBENCH_MPI and MPIEXEC, "needs pibench-mpi built against Open MPI")
    def test_a_signal_to_the_report_ends_mpirun_and_its_rank(self):
        # Steps for days. mpirun ends its ranks at SIGTERM; killed outright (by
        # the parent-death signal when the report is), Open MPI 4.1's ranks
        # end themselves once they lose it.
        steps = 200000000000000
        root = {k: v for k, v in mpi_environment().items() if k.startswith("OMPI_ALLOW_RUN_AS")}
        words = ["--ranks", "1", "--threads", "1", "--repeat", "1", "--steps", steps,
                 "--pibench-mpi", PIBENCH_MPI, "--launcher",
                 f"{MPIEXEC} --oversubscribe -n {{ranks}}", "--out", self.out]

        def computing(started):
            # A process on its way out reads an empty command line.
            return any(argv and os.path.basename(argv[0]) == "pibench-mpi"
                       and argv[1:] == [str(steps), "1"] for argv in started)
        run = f"{os.path.basename(MPIEXEC)} --oversubscribe -n 1 pibench-mpi {steps} 1"
        self.check_stopped(words, self.env(extra=root), computing, run,
                           ("SIGTERM", "SIGINT", "SIGHUP", "SIGKILL"))

    # -- the history's store ---------------------------------------------------------------

    def test_two_history_adds_at_once_both_land(self):
        # Each adder's results, distinct from every other's.
        template = json.loads((fakes.ROOT / "tests" / "data" / "history-base.json").read_text())

        def written(k):
            document = json.loads(json.dumps(template))
            document["context"]["date"] = f"2026-12-19T09:{k:02d}:00Z"
            path = self.dir / f"result-{k}.json"
            path.write_text(json.dumps(document))
            return path
        batches = [[written(k * 10 + j) for j in range(3)] for k in range(1, 7)]
        for attempt, locked in (("fresh file", False), ("file held by a writer", True)):
            with self.subTest(attempt=attempt):
                db = self.dir / f"{attempt.replace(' ', '-')}.sqlite"
                holder = None
                if locked:
                    first = self.tool("history", "add", "--db", db, written(59))
                    self.assertEqual(first.returncode, 0, first.stderr)
                    holder = sqlite3.connect(db, isolation_level=None)
                    holder.execute("BEGIN EXCLUSIVE")
                with contextlib.ExitStack() as started:
                    adders = [started.enter_context(report_process(
                        [sys.executable, str(TOOL), "history", "add", "--db", str(db),
                         *map(str, batch)], os.environ, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)) for batch in batches]
                    if holder is not None:
                        # Long enough for most of them to meet the lock; none can finish.
                        time.sleep(1.5)
                        self.assertEqual([a.poll() for a in adders], [None] * len(adders))
                        holder.execute("COMMIT")
                        holder.close()
                    for adder in adders:
                        out, err = adder.communicate(timeout=300)
                        self.assertEqual(adder.returncode, 0, err)
                with sqlite3.connect(db) as check:
                    count = check.execute("SELECT count(*) FROM results").fetchone()[0]
                self.assertEqual(count, 3 * len(batches) + locked)


if __name__ == "__main__":
    unittest.main(verbosity=2)
