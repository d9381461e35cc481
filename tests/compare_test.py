"""Tests of `scaling-report compare` on recorded and constructed results, whose
medians, changes and Mann-Whitney p-values are worked out here by hand."""

import copy
import csv
import io
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TOOLS = ROOT / "tools"
# A real sweep, written before results had a context.
RECORDED = ROOT / "tests" / "data" / "scaling-before-context.json"
STEPS = 1000000


DEBIAN_PYTHON = "/usr/bin/python3"


def imports_scipy(python, env=None):
    return subprocess.run([python, "-c", "import scipy.stats"], capture_output=True,
                          env=env).returncode == 0


# The python3 a user gets runs these tests; compare runs under it where it
# imports scipy, else under Debian's, as the report's message then says to.
REPORT_PYTHON = sys.executable if imports_scipy(sys.executable) else DEBIAN_PYTHON


def compare_command(args, python=None):
    """The command that runs compare: the report's own entry once it
    dispatches to the package, else the module itself."""
    python = python or REPORT_PYTHON
    if (TOOLS / "pibench_report" / "cli.py").exists():
        return [python, str(TOOLS / "scaling-report"), "compare", *args]
    return [python, "-m", "pibench_report.compare", *args]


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


def base_times(threads, runs=9):
    """Distinct times at the tick clock's millisecond: 0.8 s / threads, spread by 1% a run."""
    return [round(0.8 / threads * (1 + 0.01 * j), 3) for j in range(runs)]


def scaled(times, factor):
    return [round(t * factor, 3) for t in times]


def median(values):
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def separated_p(n, m):
    """The two-sided Mann-Whitney p-value of two samples with no value in
    common and every one of one below every one of the other, by the normal
    approximation with the continuity correction (scipy's, past 8 runs)."""
    mean_u = n * m / 2
    sigma = math.sqrt(n * m * (n + m + 1) / 12)
    return math.erfc((mean_u - 0.5) / sigma / math.sqrt(2))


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
    document = {"command": "tools/scaling-report", "program": "build/release/pibench",
                "steps": steps, "repeat": len(rows[0]["times"]), **top, "results": rows}
    if sweep is not None:
        document["sweep"] = sweep
    if context is not None:
        document["context"] = copy.deepcopy(context)
        document["warnings"] = []
    return document


class Compare(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="compare-test-"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.out = self.dir / "out"

    def write(self, name, document):
        path = self.dir / name
        path.write_text(document if isinstance(document, str) else json.dumps(document))
        return path

    def run_compare(self, *args, env=None, python=None):
        full_env = dict(os.environ, **(env or {}))
        full_env["PYTHONPATH"] = os.pathsep.join(
            p for p in (full_env.get("PYTHONPATH"), str(TOOLS)) if p)
        result = subprocess.run(compare_command([str(a) for a in args], python),
                                capture_output=True, text=True, env=full_env, timeout=60)
        self.assertNotIn("Traceback", result.stderr)
        return result

    def compare(self, base, new, *args, status=0):
        """Compares two documents; returns stdout and compare.json's contents."""
        result = self.run_compare(self.write("base.json", base), self.write("new.json", new),
                                  "--out", self.out, *args)
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        return result.stdout, json.loads((self.out / "compare.json").read_text())

    def refused(self, base, new, *args):
        """Compares two documents that must be refused: returns the one stderr line."""
        base_path = base if isinstance(base, Path) else self.write("base.json", base)
        new_path = new if isinstance(new, Path) else self.write("new.json", new)
        result = self.run_compare(base_path, new_path, "--out", self.out, *args)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("scaling-report compare: "), lines[0])
        self.assertFalse((self.out / "compare.json").exists())
        return lines[0]

    def table(self, stdout):
        """The table's rows by their first word, each split into words."""
        lines = stdout.splitlines()
        start = next(k for k, line in enumerate(lines)
                     if line.split()[1:3] == ["base", "median"] and line.endswith("verdict"))
        rows = {}
        for line in lines[start + 1:]:
            if not line or line.startswith(("*", "warning:", "only in")):
                break
            # Layout keys hold spaces: they end where the base median begins.
            words = line.split()
            if words[1] == "x":
                words = [" ".join(words[:3])] + words[3:]
            elif words[:2] == ["no", "MPI"]:
                words = ["no MPI"] + words[2:]
            rows[words[0]] = words
        return rows

    def test_a_result_against_itself(self):
        document = result(thread_rows({1: 1, 2: 1, 4: 1, 8: 1}))
        stdout, report = self.compare(document, document)
        self.assertNotIn("slower", stdout)
        self.assertNotIn("warning", stdout)
        self.assertIn("differs: nothing in the contexts", stdout)
        self.assertEqual(report["differences"], [])
        for row in report["rows"]:
            self.assertEqual(row["verdict"], "no significant change")
            self.assertEqual(row["change"], 0.0)
            self.assertEqual(row["p_value"], 1.0)
            self.assertEqual(row["base_median_s"], median(base_times(row["threads"])))
        self.assertEqual(self.table(stdout)["4"][1:4], ["0.208", "0.208", "+0.0%"])

    def test_every_time_half_as_long_again_is_slower(self):
        base = result(thread_rows({1: 1, 2: 1, 4: 1, 8: 1}))
        new = result(thread_rows({1: 1.5, 2: 1.5, 4: 1.5, 8: 1.5}))
        stdout, report = self.compare(base, new)
        self.assertNotIn("warning", stdout)
        for row in report["rows"]:
            times = base_times(row["threads"])
            self.assertEqual(row["verdict"], "slower")
            self.assertEqual(row["base_median_s"], median(times))
            self.assertEqual(row["new_median_s"], median(scaled(times, 1.5)))
            self.assertAlmostEqual(row["change"], 0.5, delta=0.002)
            self.assertAlmostEqual(row["p_value"], separated_p(9, 9), delta=1e-9)
        self.assertEqual(self.table(stdout)["1"][1:], ["0.832", "1.248", "+50.0%", "0.000412",
                                                       "slower"])
        # Slower by 50%: past 10% fails, past 60% does not.
        self.compare(base, new, "--fail-above", "10", status=1)
        self.compare(base, new, "--fail-above", "60", status=0)

    def test_every_time_half_as_long_is_faster(self):
        base = result(thread_rows({1: 1, 2: 1, 4: 1}))
        new = result(thread_rows({1: 0.5, 2: 0.5, 4: 0.5}))
        stdout, report = self.compare(base, new, "--fail-above", "10")
        self.assertEqual([r["verdict"] for r in report["rows"]], ["faster"] * 3)
        self.assertEqual(report["rows"][1]["new_median_s"], 0.208)
        self.assertAlmostEqual(report["rows"][1]["change"], -0.5, delta=1e-12)
        self.assertEqual(self.table(stdout)["2"][1:4], ["0.416", "0.208", "-50.0%"])
        self.assertAlmostEqual(report["geomean"]["ratio"], 0.5, delta=0.002)

    def test_alpha_sets_the_verdict(self):
        # Five runs each, apart: the exact p-value is 2 / C(10, 5).
        base = result(thread_rows({1: 1}, runs=5))
        new = result(thread_rows({1: 1.5}, runs=5))
        p = 2 / math.comb(10, 5)
        _, report = self.compare(base, new)
        self.assertAlmostEqual(report["rows"][0]["p_value"], p, delta=1e-12)
        self.assertEqual(report["rows"][0]["verdict"], "slower")
        _, report = self.compare(base, new, "--alpha", str(p * 0.9), "--fail-above", "0")
        self.assertEqual(report["rows"][0]["verdict"], "no significant change")
        self.assertEqual(report["alpha"], p * 0.9)

    def test_verdict_needs_a_size_and_a_p_value(self):
        sys.path.insert(0, str(TOOLS))
        from pibench_report.compare import crosses, verdict
        # change, p-value, alpha, min-change, doubts: the verdict.
        cases = [
            (0.30, 0.001, 0.05, 0.05, (), "slower"),
            (-0.30, 0.001, 0.05, 0.05, (), "faster"),
            (0.05, 0.001, 0.05, 0.05, (), "slower"),
            (0.049, 0.001, 0.05, 0.05, (), "no significant change"),
            (-0.049, 0.001, 0.05, 0.05, (), "no significant change"),
            (0.30, 0.05, 0.05, 0.05, (), "no significant change"),
            (0.30, None, 0.05, 0.05, (), "no significant change"),
            (0.03, 0.001, 0.05, 0.02, (), "slower"),
            (0.30, 0.001, 0.05, 0.05, ("base warned",), "inconclusive"),
            (0.0, 1.0, 0.05, 0.05, ("base warned",), "inconclusive"),
        ]
        for change, p, alpha, least, doubts, word in cases:
            with self.subTest(change=change, p=p, least=least, doubts=doubts):
                self.assertEqual(verdict(change, p, alpha, least, doubts), word)
        self.assertTrue(crosses("slower", 0.11, 10))
        self.assertFalse(crosses("slower", 0.10, 10))
        self.assertFalse(crosses("inconclusive", 0.50, 10))
        self.assertFalse(crosses("slower", 0.50, None))

    def test_a_small_change_is_no_verdict_however_sure(self):
        # 3% slower in every run: p as small as nine runs a side give, yet
        # below the 5% a verdict needs, unless --min-change allows it.
        base = result(thread_rows({1: 1, 2: 1}))
        new = result(thread_rows({1: 1.03, 2: 1.03}))
        stdout, report = self.compare(base, new, "--fail-above", "1")
        self.assertEqual([r["verdict"] for r in report["rows"]], ["no significant change"] * 2)
        self.assertLess(report["rows"][0]["p_value"], 0.05)
        self.assertEqual(report["min_change"], 0.05)
        _, report = self.compare(base, new, "--min-change", "2.5")
        self.assertEqual([r["verdict"] for r in report["rows"]], ["slower"] * 2)
        self.assertEqual(report["min_change"], 0.025)

    def test_fail_above_names_each_row_that_crossed(self):
        base = result(thread_rows({1: 1, 2: 1, 4: 1}))
        new = result(thread_rows({1: 1.3, 2: 1.05, 4: 1.5}))
        result_ = self.run_compare(self.write("base.json", base), self.write("new.json", new),
                                   "--out", self.out, "--fail-above", "10")
        self.assertEqual(result_.returncode, 1, result_.stderr)
        report = json.loads((self.out / "compare.json").read_text())
        p = {r["threads"]: r["p_value"] for r in report["rows"]}
        change = {r["threads"]: r["change"] for r in report["rows"]}
        self.assertEqual(result_.stderr.splitlines(), [
            f"scaling-report compare: threads {t}: slower by {change[t]:+.1%} "
            f"(p = {p[t]:.3g}), past --fail-above 10%" for t in (1, 4)])
        self.assertIn("threads 1: slower by +30.0% (p = 0.000412)", result_.stderr)

    def test_fewer_than_nine_runs_warn_once(self):
        base = result(thread_rows({1: 1, 2: 1}, runs=5))
        new = result(thread_rows({1: 1, 2: 1}, runs=9))
        stdout, report = self.compare(base, new)
        warnings = [line for line in stdout.splitlines() if line.startswith("warning:")]
        self.assertEqual(warnings, [
            "warning: 5 run(s) in base and 9 in new at the fewest: the Mann-Whitney U test "
            "needs 9 or more runs on each side to be trusted (--repeat 9)"])
        self.assertEqual(report["warnings"], [warnings[0][len("warning: "):]])
        self.assertEqual([(r["base_runs"], r["new_runs"]) for r in report["rows"]],
                         [(5, 9), (5, 9)])

    def test_different_compilers_and_the_rest_are_listed(self):
        base = result(thread_rows({1: 1, 2: 1}))
        context = copy.deepcopy(CONTEXT)
        context["program"]["compiler"] = "Clang 16.0.6"
        context["program"]["openmp_runtime"] = "LLVM libomp 16.0.6"
        context["dynamic"] = False
        context["slurm"] = {"SLURM_JOB_ID": "4242"}
        context["environment"] = {"OMP_PROC_BIND": "close"}
        new = result(thread_rows({1: 1, 2: 1}), context=context, pin=True)
        stdout, report = self.compare(base, new)
        self.assertEqual(report["differences"], [
            {"field": "dynamic", "base": True, "new": False},
            {"field": "environment.OMP_PROC_BIND", "base": None, "new": "close"},
            {"field": "pin", "base": None, "new": True},
            {"field": "program.compiler", "base": "GCC 12.2.0", "new": "Clang 16.0.6"},
            {"field": "program.openmp_runtime", "base": "libgomp 12.2.0 (OpenMP 201511)",
             "new": "LLVM libomp 16.0.6"},
            {"field": "slurm.SLURM_JOB_ID", "base": None, "new": "4242"}])
        header = stdout.split("\n\n")[0].splitlines()
        self.assertIn("differs:", header)
        self.assertIn(["program.compiler", "GCC", "12.2.0", "->", "Clang", "16.0.6"],
                      [line.split() for line in header])
        self.assertIn(["slurm.SLURM_JOB_ID", "(none)", "->", "4242"],
                      [line.split() for line in header])
        self.assertEqual(report["base"]["context"]["program"]["compiler"], "GCC 12.2.0")
        self.assertEqual(report["new"]["context"]["program"]["compiler"], "Clang 16.0.6")

    def test_a_result_without_context_is_read(self):
        recorded = json.loads(RECORDED.read_text())
        self.assertNotIn("context", recorded)
        result_ = self.run_compare(RECORDED, RECORDED, "--out", self.out)
        self.assertEqual(result_.returncode, 0, result_.stderr)
        self.assertNotIn("slower", result_.stdout)
        lines = result_.stdout.splitlines()
        self.assertTrue(lines[0].startswith("base: "), lines[0])
        self.assertTrue(lines[0].endswith(f"(threads sweep, {recorded['steps']} steps; "
                                          "context: unknown)"), lines[0])
        self.assertIn("contexts not compared: unknown for base and new", lines)
        report = json.loads((self.out / "compare.json").read_text())
        self.assertIsNone(report["base"]["context"])
        self.assertEqual([(r["threads"], r["base_median_s"]) for r in report["rows"]],
                         [(r["threads"], r["median_s"]) for r in recorded["results"]])
        # Against a result that has one: still only unknown, not a list of everything.
        new = result(copy.deepcopy(recorded["results"]), steps=recorded["steps"], capacity=True,
                     pin=False)
        new["repeat"] = recorded["repeat"]
        stdout, report = self.compare(recorded, new)
        self.assertIn("contexts not compared: unknown for base", stdout.splitlines())
        self.assertEqual(report["differences"], [])

    def test_refused_one_line(self):
        document = result(thread_rows({1: 1, 2: 1}))
        self.assertEqual(
            self.refused(document, result(thread_rows({1: 1, 2: 1}), steps=2 * STEPS)),
            "scaling-report compare: refused: base ran 1000000 steps and new 2000000; only "
            "results of the same step count compare")
        ranks = result([{"ranks": 1, "threads": 1, "team": 1, "times": base_times(1)}])
        self.assertIn("base is a threads sweep and new a ranks sweep",
                      self.refused(document, ranks))
        layouts = result([{"layout": "1 x 1", "ranks": 1, "threads": 1, "teams": [1],
                           "times": base_times(1)}], sweep="layouts")
        self.assertIn("base is a ranks sweep and new a layouts sweep",
                      self.refused(ranks, layouts))
        line = self.refused(document, result(thread_rows({4: 1, 8: 1})))
        self.assertEqual(line, "scaling-report compare: no common rows: base has threads 1, 2 "
                               "and new 4, 8")

    def test_bad_files_one_line_status_2(self):
        good = self.write("good.json", result(thread_rows({1: 1, 2: 1})))
        text = good.read_text()
        rows_without_times = result(thread_rows({1: 1}))
        del rows_without_times["results"][0]["times"]
        cases = [
            ("truncated", text[:len(text) // 2], "is not a result JSON: truncated"),
            ("not JSON", "threads,team,median_s\n1,1,0.8\n", "is not a result JSON: not valid"),
            ("not text", b"\xff\xfe\x00junk", "is not a result JSON: it is not text"),
            ("foreign JSON", json.dumps({"name": "package", "version": "1.0"}),
             "is not a scaling-report result: it has no list of results"),
            ("a list", json.dumps([1, 2, 3]), "it has no list of results"),
            ("no steps", json.dumps({"results": [{"threads": 1, "times": [1.0]}]}),
             "it has no step count"),
            ("rows without times", json.dumps(rows_without_times),
             "row threads 1 has no run times"),
            ("an unknown sweep", json.dumps(result(thread_rows({1: 1}), sweep="nodes")),
             "unknown sweep 'nodes'"),
            ("empty", "", "is not a result JSON: truncated"),
        ]
        for name, content, message in cases:
            with self.subTest(name):
                bad = self.dir / "bad.json"
                if isinstance(content, bytes):
                    bad.write_bytes(content)
                else:
                    bad.write_text(content)
                line = self.refused(good, bad)
                self.assertIn(f"new {bad} is not a", line)
                self.assertIn(message, line)
                # Either side.
                self.assertIn(f"base {bad} ", self.refused(bad, good))
        line = self.refused(good, self.dir / "missing.json")
        self.assertIn(f"cannot read new {self.dir / 'missing.json'}: No such file", line)

    def test_short_rows_marked_and_left_out_and_the_geometric_mean(self):
        factors = {1: 2, 2: 0.5, 3: 10, 4: 1.5, 8: 10, 16: 1}
        base = result(thread_rows({t: 1 for t in factors}, teams={3: 2}))
        new = result(thread_rows(factors))
        # Recorded, the flag wins over the teams.
        new["results"][4]["short"] = True
        stdout, report = self.compare(base, new, "--fail-above", "10", status=1)
        rows = {r["threads"]: r for r in report["rows"]}
        self.assertEqual([t for t, r in rows.items() if r["base_short"] or r["new_short"]], [3, 8])
        for threads in (3, 8):
            self.assertIsNone(rows[threads]["verdict"])
            self.assertIsNone(rows[threads]["change"])
            self.assertIsNone(rows[threads]["p_value"])
        table = self.table(stdout)
        self.assertEqual(table["3"][1:], ["0.277*", "2.770", "-", "-", "left", "out:", "short",
                                          "team"])
        self.assertEqual(table["8"][1:3], ["0.104", "1.040*"])
        self.assertIn("* fewer threads ran than asked", stdout)
        self.assertEqual([rows[t]["verdict"] for t in (1, 2, 4, 16)],
                         ["slower", "faster", "slower", "no significant change"])
        # Over 1, 2, 4 and 16 threads only.
        ratios = [median(scaled(base_times(t), f)) / median(base_times(t))
                  for t, f in factors.items() if t not in (3, 8)]
        ratio = math.prod(ratios) ** (1 / len(ratios))
        self.assertAlmostEqual(ratio, 1.5 ** 0.25, delta=0.002)
        mean = report["geomean"]
        self.assertEqual(mean["rows"], 4)
        self.assertAlmostEqual(mean["ratio"], ratio, delta=1e-12)
        self.assertAlmostEqual(mean["change"], ratio - 1, delta=1e-12)
        base_mean = math.prod(median(base_times(t)) for t in (1, 2, 4, 16)) ** 0.25
        self.assertAlmostEqual(mean["base_s"], base_mean, delta=1e-12)
        self.assertEqual(table["geomean"][1:5], [f"{base_mean:.3f}", f"{base_mean * ratio:.3f}",
                                                 f"{ratio - 1:+.1%}", "over"])
        # The short rows are ten times slower, yet only the significant 2x and
        # 1.5x rows fail a threshold: none past 100%.
        self.compare(base, new, "--fail-above", "100", status=0)

    def test_layouts_match_by_name(self):
        def rows(factors, no_mpi_team=4):
            found = []
            for name, factor in factors.items():
                ranks, threads = (None, 4) if name == "no MPI" else map(int, name.split(" x "))
                teams = [no_mpi_team] if name == "no MPI" else [threads] * ranks
                found.append({"layout": name, "ranks": ranks, "threads": threads, "teams": teams,
                              "times": scaled(base_times(4), factor), "warnings": []})
            return found
        base = result(rows({"1 x 4": 1, "2 x 2": 1, "4 x 1": 1, "no MPI": 1}), sweep="layouts")
        # Another order, one layout fewer and one more, and a short "no MPI" team.
        new = result(rows({"no MPI": 1, "8 x 1": 1, "2 x 2": 1.5, "1 x 4": 0.5},
                          no_mpi_team=3))
        stdout, report = self.compare(base, new)
        self.assertEqual([(r["layout"], r["verdict"]) for r in report["rows"]],
                         [("1 x 4", "faster"), ("2 x 2", "slower"), ("no MPI", None)])
        self.assertEqual(report["rows"][1]["new_median_s"], median(scaled(base_times(4), 1.5)))
        self.assertTrue(report["rows"][2]["new_short"])
        self.assertEqual(report["only_in_base"], ["4 x 1"])
        self.assertEqual(report["only_in_new"], ["8 x 1"])
        self.assertIn("only in base: layout 4 x 1", stdout.splitlines())
        self.assertEqual(self.table(stdout)["2 x 2"][1:4], ["0.208", "0.312", "+50.0%"])
        # One rank of two short is enough.
        new["results"][2]["teams"] = [2, 1]
        stdout, report = self.compare(base, new)
        self.assertEqual([(r["layout"], r["new_short"], r["verdict"]) for r in report["rows"]],
                         [("1 x 4", False, "faster"), ("2 x 2", True, None),
                          ("no MPI", True, None)])
        self.assertEqual(self.table(stdout)["2 x 2"][1:3], ["0.208", "0.312*"])

    def test_ranks_match_by_ranks(self):
        def rows(factors, threads=2, teams=None):
            return [{"ranks": ranks, "threads": threads, "team": (teams or {}).get(ranks, threads),
                     "times": scaled(base_times(ranks), factor)} for ranks, factor in
                    factors.items()]
        base = result(rows({1: 1, 2: 1, 4: 1}))
        new = result(rows({4: 1.5, 2: 1, 1: 1}, threads=4, teams={2: 3}))
        stdout, report = self.compare(base, new, "--fail-above", "40", status=1)
        self.assertEqual([(r["ranks"], r["verdict"]) for r in report["rows"]],
                         [(1, "no significant change"), (2, None), (4, "slower")])
        self.assertIn({"field": "threads_per_rank", "base": 2, "new": 4}, report["differences"])
        self.assertEqual(self.table(stdout)["4"][1:4], ["0.208", "0.312", "+50.0%"])
        self.assertEqual(report["sweep"], "ranks")

    def test_csv_and_plot(self):
        base = result(thread_rows({1: 1, 2: 1}))
        new = result(thread_rows({1: 1.5, 2: 1}, teams={2: 1}))
        self.compare(base, new)
        rows = list(csv.reader(io.StringIO((self.out / "compare.csv").read_text())))
        self.assertEqual(rows[0], ["threads", "base_median_s", "new_median_s", "change",
                                   "p_value", "verdict", "base_runs", "new_runs", "base_short",
                                   "new_short"])
        self.assertEqual(rows[1][:3] + rows[1][4:], ["1", "0.832", "1.248",
                                                     f"{separated_p(9, 9):.6g}", "slower", "9",
                                                     "9", "no", "no"])
        self.assertAlmostEqual(float(rows[1][3]), 0.5, delta=0.002)
        self.assertEqual(rows[2], ["2", "0.416", "0.416", "", "", "", "9", "9", "no", "yes"])
        self.assertEqual(rows[3][:4], ["geomean", "0.832", "1.248", "0.5"])
        if shutil.which("gnuplot"):
            self.assertEqual((self.out / "compare.png").read_bytes()[:4], b"\x89PNG")

    def test_an_out_folder_that_cannot_be_written(self):
        document = self.write("r.json", result(thread_rows({1: 1})))
        blocker = self.dir / "file"
        blocker.write_text("")
        result_ = self.run_compare(document, document, "--out", blocker / "sub")
        self.assertEqual(result_.returncode, 2)
        self.assertEqual(result_.stdout, "")
        self.assertEqual(result_.stderr.splitlines(),
                         [f"scaling-report compare: cannot write to --out {blocker / 'sub'}: "
                          "Not a directory"])

    def test_without_scipy_one_line_naming_the_python3_that_has_it(self):
        # Debian's python3 with its scipy hidden; a virtual environment's,
        # which does not see Debian's packages; and the python3 these tests
        # run under, where it lacks scipy (pyenv's, say).
        fake = self.dir / "fake" / "scipy"
        fake.mkdir(parents=True)
        (fake / "__init__.py").write_text("raise ImportError('no scipy here')\n")
        hidden = {"PYTHONPATH": str(self.dir / "fake")}
        venv = self.dir / "venv"
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True,
                       timeout=120)
        debian_has_it = os.path.exists(DEBIAN_PYTHON) and imports_scipy(DEBIAN_PYTHON)
        install = ": install Debian's python3-scipy (apt-get install python3-scipy)"
        run_it = (f"; {DEBIAN_PYTHON} can: run it with {DEBIAN_PYTHON}" if debian_has_it
                  else install)
        cases = [(str(venv / "bin" / "python3"), None, run_it)]
        if os.path.exists(DEBIAN_PYTHON):
            cases.append((DEBIAN_PYTHON, hidden, install))
        if not imports_scipy(sys.executable):
            cases.append((sys.executable, None, run_it))
        document = self.write("r.json", result(thread_rows({1: 1})))
        for python, env, cure in cases:
            with self.subTest(python=python, env=env):
                result_ = self.run_compare(document, document, "--out", self.out, env=env,
                                           python=python)
                self.assertEqual(result_.returncode, 2)
                # sys.executable as the interpreter itself gives it.
                shown = subprocess.run([python, "-c", "import sys; print(sys.executable)"],
                                       capture_output=True, text=True).stdout.strip()
                self.assertEqual(result_.stderr.splitlines(),
                                 ["scaling-report compare: needs scipy for the Mann-Whitney U "
                                  f"test, which {shown} cannot import{cure}"])

    def test_bad_arguments(self):
        document = self.write("r.json", result(thread_rows({1: 1})))
        for args in (["--alpha", "1.5"], ["--alpha", "x"], ["--fail-above", "-1"], []):
            with self.subTest(args):
                result_ = self.run_compare(*([] if not args else [document, document]), *args)
                self.assertEqual(result_.returncode, 2)
                self.assertIn("usage: scaling-report compare", result_.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
