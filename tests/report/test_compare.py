"""compare in-process: on recorded and constructed results, whose medians,
changes and Mann-Whitney p-values are worked out here by hand, and compare
--run with a FakeInterleavedRunner whose times follow a law the plan sets."""

import contextlib
import copy
import csv
import io
import itertools
import json
import math
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import fakes
from fakes import CONTEXT, STEPS, base_times, median, result, scaled, thread_rows

# A real sweep, written before results had a context.
RECORDED = fakes.ROOT / "tests" / "data" / "scaling-before-context.json"
# What compare --run's programs are asked: fixed teams, as a shared machine needs.
SWEEP = ["--threads", "1,2,4", "--repeat", "9", "--fixed-teams", "--no-capacity",
         "--steps", "1000"]
# pibench-mpi as both sides: their version names the side.
VERSION = {"version": "pibench-mpi 1.0.0 ({side})"}


def separated_p(n, m):
    """The exact two-sided Mann-Whitney p-value of two samples with every value
    of one below every one of the other: 2 of the C(n + m, n) orders."""
    return 2 / math.comb(n + m, n)


def rank_sum_critical(n, m, alpha):
    """The largest c with P(U <= c - 1) <= alpha / 2, U counted by brute force
    over every way to place the n values of one sample among the m of the other."""
    import itertools
    counts = {}
    for places in itertools.combinations(range(n + m), n):
        u = sum(place - k for k, place in enumerate(places))
        counts[u] = counts.get(u, 0) + 1
    total, running, c = math.comb(n + m, n), 0, 0
    while True:
        running += counts.get(c, 0)
        if running / total > alpha / 2:
            return c
        c += 1


class Compare(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="compare-test-"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.out = self.dir / "out"

    def write(self, name, document):
        path = self.dir / name
        path.write_text(document if isinstance(document, str) else json.dumps(document))
        return path

    def run_compare(self, *args):
        return fakes.compare(args)

    def compare(self, base, new, *args, status=0):
        """Compares two documents; returns stdout and compare.json's contents."""
        result = self.run_compare(self.write("base.json", base), self.write("new.json", new),
                                  "--out", self.out, *args)
        self.assertEqual(result.status, status, result.stdout + result.stderr)
        return result.stdout, json.loads((self.out / "compare.json").read_text())

    def refused(self, base, new, *args):
        """Compares two documents that must be refused: returns the one stderr line.
        A refused compare writes nothing, and leaves no --out folder."""
        base_path = base if isinstance(base, Path) else self.write("base.json", base)
        new_path = new if isinstance(new, Path) else self.write("new.json", new)
        fresh = self.dir / "fresh"
        result = self.run_compare(base_path, new_path, "--out", fresh / "out", *args)
        self.assertEqual(result.status, 2, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("scaling-report compare: "), lines[0])
        self.assertFalse(fresh.exists())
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
        # Each side by its file, its sweep, and its context's date and host.
        self.assertEqual(stdout.splitlines()[:2], [
            f"{name}: {self.dir / 'base.json' if name == 'base' else self.dir / 'new.json'} "
            "(threads sweep, 1000000 steps; context: 2026-12-19T03:00:00Z, node7)"
            for name in ("base", "new ")])
        self.assertIs(report["contexts_known"], True)
        for row in report["rows"]:
            # Every run within 1% of the next: an interval well inside 5%.
            self.assertEqual(row["verdict"], "no change")
            self.assertEqual(row["change"], 0.0)
            self.assertEqual(row["p_value"], 1.0)
            self.assertLess(row["change_high"], 0.05)
            self.assertGreater(row["change_low"], -0.05)
            self.assertEqual(row["base_median_s"], median(base_times(row["threads"])))
        self.assertEqual(self.table(stdout)["4"][1:5], ["0.208", "0.208", "9/9", "+0.0%"])
        self.assertEqual(" ".join(self.table(stdout)["4"][-6:]), "no change of 5% or more")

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
            self.assertAlmostEqual(row["p_value"], separated_p(9, 9), delta=1e-12)
        # All four rows called: Holm's levels alpha / 4, / 3, / 2 and alpha.
        self.assertEqual(sorted(round(r["level"], 4) for r in report["rows"]),
                         [0.95, 0.975, round(1 - 0.05 / 3, 4), 0.9875])
        self.assertEqual(self.table(stdout)["1"][1:], ["0.832", "1.248", "9/9", "+50.0%",
                                                       "+44.3%..+55.9%", "98.8%", "4.11e-05",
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
        self.assertEqual(self.table(stdout)["2"][1:5], ["0.416", "0.208", "9/9", "-50.0%"])
        self.assertAlmostEqual(report["geomean"]["ratio"], 0.5, delta=0.002)

    def test_alpha_sets_the_verdict(self):
        # Five runs each, apart: the exact p-value is 2 / C(10, 5), and an
        # alpha below it leaves no interval at all.
        base = result(thread_rows({1: 1}, runs=5))
        new = result(thread_rows({1: 1.5}, runs=5))
        p = 2 / math.comb(10, 5)
        _, report = self.compare(base, new)
        self.assertAlmostEqual(report["rows"][0]["p_value"], p, delta=1e-12)
        self.assertEqual(report["rows"][0]["verdict"], "slower")
        _, report = self.compare(base, new, "--alpha", str(p * 0.9), "--fail-above", "0")
        row = report["rows"][0]
        self.assertEqual((row["verdict"], row["change_low"]), ("inconclusive", None))
        self.assertEqual(row["reasons"], [
            f"too few runs for an interval at {(1 - p * 0.9) * 100:.4g}%: more runs a side "
            "(--repeat), or both sides interleaved (compare --run)"])
        self.assertEqual(report["alpha"], p * 0.9)

    def test_a_p_value_between_half_the_alpha_and_the_alpha_is_slower(self):
        # Two of nine new runs as fast as the base's: the exact p = 0.0244, under
        # 0.05 but over half of it; the estimate 5.5% slower, its interval above 0.
        old = [0.800, 0.804, 0.808, 0.812, 0.816, 0.820, 0.824, 0.828, 0.832]
        now = [0.803, 0.807, 0.852, 0.856, 0.861, 0.869, 0.873, 0.878, 0.882]
        base, new = (result([{"threads": 1, "team": 1, "median_s": median(times),
                              "min_s": min(times), "max_s": max(times), "times": times}])
                     for times in (old, now))
        result_ = self.run_compare(self.write("base.json", base), self.write("new.json", new),
                                   "--out", self.out, "--fail-above", "1")
        self.assertEqual(result_.status, 1, result_.stdout + result_.stderr)
        row = json.loads((self.out / "compare.json").read_text())["rows"][0]
        self.assertAlmostEqual(row["p_value"], 0.0244, delta=0.0001)
        self.assertAlmostEqual(row["change"], 0.0551, delta=0.0001)
        self.assertGreater(row["change_low"], 0)
        self.assertEqual(row["verdict"], "slower")
        self.assertEqual(result_.stderr.splitlines(),
                         ["scaling-report compare: threads 1: slower by +5.5% (+0.9%..+7.5%), "
                          "past --fail-above 1%"])

    def test_fail_above_counts_slower_rows_past_it(self):
        from pibench_report.verdict import crosses
        self.assertTrue(crosses("slower", 0.11, 10))
        self.assertFalse(crosses("slower", 0.10, 10))
        self.assertFalse(crosses("inconclusive", 0.50, 10))
        self.assertFalse(crosses("no change", 0.04, 1))
        self.assertFalse(crosses("slower", 0.50, None))

    def test_a_small_change_is_no_verdict_however_sure(self):
        # 8% slower in every run: sure, yet its interval reaches past the 10%
        # --min-change asks, so it is neither slower nor no change; past the
        # default 5% it is slower.
        base = result(thread_rows({1: 1, 2: 1}))
        new = result(thread_rows({1: 1.08, 2: 1.08}))
        stdout, report = self.compare(base, new, "--fail-above", "1", "--min-change", "10")
        for row in report["rows"]:
            self.assertEqual(row["verdict"], "inconclusive")
            self.assertGreater(row["change_low"], 0)
            self.assertGreater(row["change_high"], 0.10)
            self.assertRegex(row["reasons"][0], r"^the 9\d(\.\d+)?% interval \+\d\.\d%\.\.\+\d+\.\d% "
                                                r"excludes zero, but the change of \+\d\.\d% is "
                                                r"smaller than 10%, and the interval reaches past it")
        self.assertEqual(report["min_change"], 0.1)
        _, report = self.compare(base, new)
        self.assertEqual([r["verdict"] for r in report["rows"]], ["slower"] * 2)
        self.assertEqual(report["min_change"], 0.05)
        # A change smaller still, its interval inside +-10%: no change of that size.
        stdout, report = self.compare(base, result(thread_rows({1: 1.02, 2: 1.02})),
                                      "--min-change", "10")
        self.assertEqual([r["verdict"] for r in report["rows"]], ["no change"] * 2)
        self.assertIn("no change of 10% or more", stdout)

    def test_fail_above_names_each_row_that_crossed(self):
        base = result(thread_rows({1: 1, 2: 1, 4: 1}))
        new = result(thread_rows({1: 1.3, 2: 1.05, 4: 1.5}))
        result_ = self.run_compare(self.write("base.json", base), self.write("new.json", new),
                                   "--out", self.out, "--fail-above", "10")
        self.assertEqual(result_.status, 1, result_.stderr)
        report = json.loads((self.out / "compare.json").read_text())
        rows = {r["threads"]: r for r in report["rows"]}
        self.assertEqual(result_.stderr.splitlines(), [
            f"scaling-report compare: threads {t}: slower by {rows[t]['change']:+.1%} "
            f"({rows[t]['change_low']:+.1%}..{rows[t]['change_high']:+.1%}), past --fail-above "
            "10%" for t in (1, 4)])
        self.assertIn("threads 1: slower by +30.0% (+", result_.stderr)

    def test_separate_results_are_inconclusive_where_their_runs_cannot_tell(self):
        # New is half as long again on every row but for the flaw each case plants.
        def doubted(document):
            document["results"][1]["doubts"] = ["outliers (2 thread(s): 0.700 s of a median "
                                                "of 0.624 s)"]

        def stolen(document):
            document["context"]["steal"] = 0.33

        def busy(document):
            document["context"]["load_average"]["before"][2] = 1.2

        def loaded(document):
            document["context"]["load_average"] = {"before": [2.0, 1.0, 0.7],
                                                   "after": [2.2, 1.1, 0.7]}

        def spread(document):
            document["results"][0]["times"] = [0.7, 0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5]

        def unchanged_but_spread(document):
            # About the base's median, but spread wider than the 5% a verdict needs.
            document["results"][0]["times"] = [0.76, 0.78, 0.80, 0.82, 0.84, 0.86, 0.88,
                                               0.90, 0.92]
        cure = "more runs a side (--repeat), or both sides interleaved (compare --run)"
        every = [1, 2, 4]
        cases = [
            ("a row's own doubt", doubted, [2],
             "new warned: outliers (2 thread(s): 0.700 s of a median of 0.624 s)"),
            ("steal time", stolen, every, "new lost 33% of its processors' time to steal"),
            ("a busy machine", busy, every, "new ran at a 15-minute load of 1.20 before"),
            ("loads a processor apart", loaded, every,
             "the loads differed by more than one processor: base 0.55, new 2.10 (1-minute "
             "load averages, before and after)"),
            # Runs that spread: their interval says what they cannot tell.
            ("a spread wider than the change", spread, [1],
             f"the 95% interval +0.0%..+62.5% reaches past ±5%: {cure}"),
            ("a spread wider than --min-change", unchanged_but_spread, [1],
             f"the 95% interval -5.1%..+7.1% reaches past ±5%: {cure}"),
        ]
        base = result(thread_rows({1: 1, 2: 1, 4: 1}))
        for name, plant, doubtful, reason in cases:
            with self.subTest(name):
                new = result(thread_rows({1: 1.5, 2: 1.5, 4: 1.5}))
                plant(new)
                stdout, report = self.compare(base, new, "--fail-above", "10",
                                              status=1 if len(doubtful) < 3 else 0)
                for row in report["rows"]:
                    inconclusive = row["threads"] in doubtful
                    self.assertEqual(row["verdict"],
                                     "inconclusive" if inconclusive else "slower")
                    self.assertEqual(row["reasons"], [reason] if inconclusive else [])
                    if inconclusive:
                        self.assertIn(f"inconclusive at threads {row['threads']}: {reason}",
                                      stdout.splitlines())
                self.assertEqual(self.table(stdout)[str(doubtful[0])][-1], "inconclusive")
                if len(doubtful) == 3:
                    self.assertIsNone(report["geomean"])
                    self.assertEqual(self.table(stdout)["geomean"][-3:], ["no", "decided", "row"])
                else:
                    self.assertEqual(report["geomean"]["rows"], 3 - len(doubtful))
                self.assertEqual(stdout.splitlines()[-1],
                                 f"undecided: {len(doubtful)} of 3 row(s) inconclusive (threads "
                                 f"{', '.join(map(str, doubtful))}), left out of the geometric "
                                 "mean and of --fail-above")
        # A side's warnings come along, under that side.
        new = result(thread_rows({1: 1.5, 2: 1.5, 4: 1.5}))
        new["warnings"] = ["the hypervisor ran other work in 33% of the processors' time"]
        stdout, report = self.compare(base, new)
        self.assertEqual(report["new"]["warnings"], new["warnings"])
        self.assertEqual(report["base"]["warnings"], [])
        self.assertIn("new warned: the hypervisor ran other work in 33% of the processors' time",
                      stdout.splitlines())

    def test_the_confidence_interval_of_separate_results(self):
        # Hodges and Lehmann's interval at 95% for nine runs a side: the U
        # test's critical count, from every order of the 18 runs, is 17, so
        # from the 18th smallest to the 18th largest of the 81 differences of
        # logarithms; their median is the estimate.
        base = result(thread_rows({1: 1}))
        new = result(thread_rows({1: 1.5}))
        _, report = self.compare(base, new)
        a, b = base["results"][0]["times"], new["results"][0]["times"]
        diffs = sorted(math.log(y) - math.log(x) for x in a for y in b)
        c = rank_sum_critical(9, 9, 0.05)
        self.assertEqual(c, 18)
        row = report["rows"][0]
        self.assertAlmostEqual(row["change"], math.exp(diffs[40]) - 1, delta=1e-12)
        self.assertAlmostEqual(row["change_low"], math.exp(diffs[c - 1]) - 1, delta=1e-12)
        self.assertAlmostEqual(row["change_high"], math.exp(diffs[81 - c]) - 1, delta=1e-12)
        self.assertEqual((row["test"], row["level"]), ("mannwhitneyu", 0.95))
        self.assertFalse(report["paired"])

    def test_few_runs_give_a_wide_interval(self):
        # Five runs against nine, the same times: the interval says how little
        # they can tell, and no warning is needed to say it.
        base = result(thread_rows({1: 1, 2: 1}, runs=5))
        new = result(thread_rows({1: 1, 2: 1}, runs=9))
        stdout, report = self.compare(base, new)
        self.assertFalse([line for line in stdout.splitlines() if line.startswith("warning:")])
        self.assertEqual(report["warnings"], [])
        for row in report["rows"]:
            self.assertEqual((row["base_runs"], row["new_runs"]), (5, 9))
            self.assertEqual(row["verdict"], "inconclusive")
            self.assertGreater(row["change_high"], 0.05)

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
        self.assertEqual(result_.status, 0, result_.stderr)
        self.assertNotIn("slower", result_.stdout)
        lines = result_.stdout.splitlines()
        self.assertTrue(lines[0].startswith("base: "), lines[0])
        self.assertTrue(lines[0].endswith(f"(threads sweep, {recorded['steps']} steps; "
                                          "context: unknown)"), lines[0])
        self.assertIn("contexts not compared: unknown for base and new", lines)
        report = json.loads((self.out / "compare.json").read_text())
        self.assertIsNone(report["base"]["context"])
        self.assertIs(report["contexts_known"], False)
        self.assertEqual([(r["threads"], r["base_median_s"]) for r in report["rows"]],
                         [(r["threads"], r["median_s"]) for r in recorded["results"]])
        # Against a result that has one: still only unknown, not a list of everything.
        new = result(copy.deepcopy(recorded["results"]), steps=recorded["steps"], capacity=True,
                     pin=False)
        new["repeat"] = recorded["repeat"]
        stdout, report = self.compare(recorded, new)
        self.assertIn("contexts not compared: unknown for base", stdout.splitlines())
        self.assertEqual(report["differences"], [])
        self.assertIs(report["contexts_known"], False)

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
        # Weak rows run steps times their threads: never compared with strong ones, which
        # are all results that say no mode.
        self.assertEqual(self.refused(document, result(thread_rows({1: 1, 2: 1}), mode="weak")),
                         "scaling-report compare: refused: base is a strong sweep and new a weak "
                         "one: their rows run different steps")
        self.assertIn("unknown mode 'fast'",
                      self.refused(document, result(thread_rows({1: 1, 2: 1}), mode="fast")))
        line = self.refused(document, result(thread_rows({4: 1, 8: 1})))
        self.assertEqual(line, "scaling-report compare: no common rows: base has threads 1, 2 "
                               "and new 4, 8")
        self.compare(document, result(thread_rows({1: 1, 2: 1}), mode="strong"))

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
        # A file that cannot be read even as root: a folder.
        line = self.refused(good, self.dir)
        self.assertIn(f"cannot read new {self.dir}: Is a directory", line)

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
        self.assertEqual(table["3"][1:], ["0.277*", "2.770", "9/9", "-", "-", "-", "-", "left",
                                          "out:", "short", "team"])
        self.assertEqual(table["8"][1:3], ["0.104", "1.040*"])
        self.assertIn("* fewer threads ran than asked", stdout)
        # Under the table, each such row and both sides' teams, the short side first.
        self.assertEqual([line for line in stdout.splitlines() if line.startswith("left out")],
                         ["left out at threads 3: base's team ran 2 of 3 threads; new's ran 3",
                          "left out at threads 8: new's team ran 8 of 8 threads, and its result "
                          "records it as short; base's ran 8"])
        self.assertEqual(rows[3]["reasons"], ["base's team ran 2 of 3 threads; new's ran 3"])
        self.assertEqual([rows[t]["verdict"] for t in (1, 2, 4, 16)],
                         ["slower", "faster", "slower", "no change"])
        # Over 1, 2, 4 and 16 threads only: the geometric mean of their
        # estimates, and of their intervals' ends.
        used = [rows[t] for t in (1, 2, 4, 16)]
        ratio = math.prod(1 + r["change"] for r in used) ** 0.25
        self.assertAlmostEqual(ratio, 1.5 ** 0.25, delta=0.002)
        mean = report["geomean"]
        self.assertEqual((mean["rows"], mean["keys"]), (4, [1, 2, 4, 16]))
        self.assertAlmostEqual(mean["ratio"], ratio, delta=1e-12)
        self.assertAlmostEqual(mean["change"], ratio - 1, delta=1e-12)
        low = math.prod(1 + r["change_low"] for r in used) ** 0.25 - 1
        self.assertAlmostEqual(mean["change_low"], low, delta=1e-12)
        base_mean = math.prod(median(base_times(t)) for t in (1, 2, 4, 16)) ** 0.25
        self.assertAlmostEqual(mean["base_s"], base_mean, delta=1e-12)
        self.assertEqual(table["geomean"][1:], [f"{ratio - 1:+.1%}",
                                                f"{low:+.1%}..{mean['change_high']:+.1%}",
                                                "over", "threads", "1,", "2,", "4,", "16"])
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
        self.assertEqual(self.table(stdout)["2 x 2"][1:5], ["0.208", "0.312", "9/9", "+50.0%"])
        # One rank of two short is enough.
        new["results"][2]["teams"] = [2, 1]
        stdout, report = self.compare(base, new)
        self.assertEqual([(r["layout"], r["new_short"], r["verdict"]) for r in report["rows"]],
                         [("1 x 4", False, "faster"), ("2 x 2", True, None),
                          ("no MPI", True, None)])
        self.assertEqual(self.table(stdout)["2 x 2"][1:3], ["0.208", "0.312*"])
        self.assertIn("left out at layout 2 x 2: new's teams ran 2,1 of 2 threads; base's ran "
                      "2,2\n", stdout)
        self.assertIn("left out at layout no MPI: new's teams ran 3 of 4 threads; base's ran "
                      "4\n", stdout)

    def test_ranks_match_by_ranks(self):
        def rows(factors, threads=2, teams=None):
            return [{"ranks": ranks, "threads": threads, "team": (teams or {}).get(ranks, threads),
                     "times": scaled(base_times(ranks), factor)} for ranks, factor in
                    factors.items()]
        base = result(rows({1: 1, 2: 1, 4: 1}))
        new = result(rows({4: 1.5, 2: 1, 1: 1}, threads=4, teams={2: 3}))
        stdout, report = self.compare(base, new, "--fail-above", "40", status=1)
        self.assertEqual([(r["ranks"], r["verdict"]) for r in report["rows"]],
                         [(1, "no change"), (2, None), (4, "slower")])
        self.assertIn({"field": "threads_per_rank", "base": 2, "new": 4}, report["differences"])
        self.assertEqual(self.table(stdout)["4"][1:5], ["0.208", "0.312", "9/9", "+50.0%"])
        self.assertEqual(report["sweep"], "ranks")
        # Each side's threads a rank differ: both are named.
        self.assertIn("left out at ranks 2: new's smallest team ran 3 of 4 threads; base's ran 2 "
                      "of 2 threads\n", stdout)

    def test_csv_and_plot(self):
        base = result(thread_rows({1: 1, 2: 1}))
        new = result(thread_rows({1: 1.5, 2: 1}, teams={2: 1}))
        self.compare(base, new)
        rows = list(csv.reader(io.StringIO((self.out / "compare.csv").read_text())))
        self.assertEqual(rows[0], ["threads", "base_median_s", "new_median_s", "change",
                                   "change_low", "change_high", "p_value", "verdict",
                                   "base_runs", "new_runs", "base_short", "new_short", "test",
                                   "level", "way"])
        # One row judged: its interval at 95%; separate results ran no way.
        self.assertEqual(rows[1][:3] + rows[1][6:], ["1", "0.832", "1.248",
                                                     f"{separated_p(9, 9):.6g}", "slower", "9",
                                                     "9", "no", "no", "mannwhitneyu", "0.95", ""])
        self.assertAlmostEqual(float(rows[1][3]), 0.5, delta=0.002)
        self.assertLess(float(rows[1][4]), 0.5)
        self.assertGreater(float(rows[1][5]), 0.5)
        self.assertEqual(rows[2], ["2", "0.416", "0.416", "", "", "", "", "", "9", "9", "no",
                                   "yes", "", "", ""])
        self.assertEqual(rows[3][:4], ["geomean", "0.832", "1.248", "0.5"])
        if shutil.which("gnuplot") or os.environ.get("CI"):
            self.assertEqual((self.out / "compare.png").read_bytes()[:4], b"\x89PNG")

    def test_an_out_folder_that_cannot_be_written(self):
        document = self.write("r.json", result(thread_rows({1: 1})))
        blocker = self.dir / "file"
        blocker.write_text("")
        result_ = self.run_compare(document, document, "--out", blocker / "sub")
        self.assertEqual(result_.status, 2)
        self.assertEqual(result_.stdout, "")
        self.assertEqual(result_.stderr.splitlines(),
                         [f"scaling-report compare: cannot write to --out {blocker / 'sub'}: "
                          "Not a directory"])

    def test_bad_arguments(self):
        document = self.write("r.json", result(thread_rows({1: 1})))
        for args in (["--alpha", "1.5"], ["--alpha", "x"], ["--fail-above", "-1"], []):
            with self.subTest(args):
                result_ = self.run_compare(*([] if not args else [document, document]), *args)
                self.assertEqual(result_.status, 2)
                self.assertIn("usage: scaling-report compare", result_.stderr)


class Interleaved(unittest.TestCase):
    """compare --run in-process, its two sides the plan's: each rule against a
    law of their times."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="compare-run-test-"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.out = self.dir / "out"
        self.programs = {side: self.dir / side for side in ("base", "new")}

    def run_compare(self, law, *args, sweep=SWEEP, status=0):
        ran = fakes.compare(["--run", self.programs["base"], self.programs["new"], *sweep,
                             "--out", self.out, *args], plan={**VERSION, "law": law})
        self.assertEqual(ran.status, status, ran.stdout + ran.stderr)
        self.runs = ran.runner.calls()
        return ran, json.loads((self.out / "compare.json").read_text())

    def log(self):
        """The runs of the last compare --run, as the programs would have run them."""
        return [{"n": run["n"], "side": run["side"], "threads": int(run["argv"][1])}
                for run in self.runs]

    def test_drift_falls_on_both_sides(self):
        # The machine slows by 2% every run: the sides' times, read in two
        # blocks, would differ by half. Interleaved, each pair's ratio is
        # 1.02 or 1 / 1.02 by turns.
        law = {"t1_ms": 400, "drift": 0.02}
        result, report = self.run_compare(law, "--fail-above", "1")
        self.assertTrue(report["paired"])
        for row in report["rows"]:
            # The pairs' ratios, 1.02 and 1 / 1.02 by turns, hold no change of 5%.
            self.assertEqual(row["verdict"], "no change", row)
            self.assertEqual(row["test"], "wilcoxon")
            self.assertLess(abs(row["change"]), 0.03)
            self.assertGreater(row["p_value"], 0.5)
            self.assertLess(row["change_high"], 0.05)
            self.assertGreater(row["change_low"], -0.05)
        # Who ran first: base, new, base, ... over the warm-up and nine pairs of
        # each row in turn.
        sides = [entry["side"] for entry in self.log()]
        self.assertEqual(len(sides), 3 * 10 * 2)
        firsts = sides[0::2]
        self.assertEqual(firsts, ["base", "new"] * 15)
        self.assertEqual([a != b for a, b in zip(sides[0::2], sides[1::2])], [True] * 30)
        self.assertEqual([e["threads"] for e in self.log()], [1] * 20 + [2] * 20 + [4] * 20)
        self.assertEqual(report["base"]["interleaved"]["first"], firsts)
        self.assertIn("interleaved runs (alternating order)", result.stdout)
        # Each side a full result that plain compare reads, and pairs.
        base = json.loads((self.out / "base" / "scaling.json").read_text())
        self.assertEqual(base["context"]["program"]["version"], "1.0.0 (base)")
        new = json.loads((self.out / "new" / "scaling.json").read_text())
        self.assertEqual(new["context"]["program"]["version"], "1.0.0 (new)")
        self.assertEqual(base["interleaved"]["id"], new["interleaved"]["id"])
        self.assertEqual([e["n"] for e in self.log() if e["side"] == "new"][1:10],
                         [round(t * 1000 / 400 / 0.02 - 1 / 0.02) for t in
                          new["results"][0]["times"]])
        # Either way round; but one side twice is no pair, however alike its ids.
        for sides, paired in ((("base", "new"), True), (("new", "base"), True),
                              (("base", "base"), False), (("new", "new"), False)):
            with self.subTest(sides=sides):
                again = fakes.compare([self.out / sides[0] / "scaling.json",
                                       self.out / sides[1] / "scaling.json",
                                       "--out", self.dir / "-".join(sides)])
                self.assertEqual(again.status, 0, again.stderr)
                replayed = json.loads((self.dir / "-".join(sides) / "compare.json").read_text())
                self.assertIs(replayed["paired"], paired)
                self.assertEqual({r["test"] for r in replayed["rows"]},
                                 {"wilcoxon" if paired else "mannwhitneyu"})
                if sides == ("base", "new"):
                    self.assertEqual([(r["p_value"], r["change"]) for r in replayed["rows"]],
                                     [(r["p_value"], r["change"]) for r in report["rows"]])

    def test_thirty_per_cent_slower_is_slower_on_every_row(self):
        # New runs 30% longer, and every run is off by up to 4% from a noise
        # that repeats every five runs.
        law = {"t1_ms": 800, "factors": {"new": 1.3},
               "noise": {"cycle": [0.02 * ((n * 3) % 5 - 2) for n in range(5)]}}
        result, report = self.run_compare(law, "--fail-above", "10", status=1)
        for row in report["rows"]:
            self.assertEqual(row["verdict"], "slower", row)
            self.assertAlmostEqual(row["change"], 0.3, delta=0.05)
            # Nine pairs, every one slower: the exact two-sided p-value 2 / 2^9.
            self.assertAlmostEqual(row["p_value"], 2 / 512, delta=1e-12)
            # The estimate is the median of the 45 Walsh averages of the log
            # ratios; the interval, at the row's level, runs from the c-th
            # smallest to the c-th largest, c - 1 the signed-rank test's critical
            # value, found here from all 512 sign patterns.
            logs = [math.log(y / x) for x, y in zip(row["base_times"], row["new_times"])]
            walsh = sorted((a + b) / 2 for k, a in enumerate(logs) for b in logs[k:])
            sums = sorted(sum(rank for rank, up in zip(range(1, 10), pattern) if up)
                          for pattern in itertools.product((0, 1), repeat=9))
            level = 1 - row["level"]
            c = next(c for c in range(46) if sum(1 for t in sums if t <= c) / 512 > level / 2)
            self.assertAlmostEqual(row["change"], math.exp(walsh[22]) - 1, delta=1e-9)
            self.assertAlmostEqual(row["change_low"], math.exp(walsh[c - 1]) - 1, delta=1e-9)
            self.assertAlmostEqual(row["change_high"], math.exp(walsh[45 - c]) - 1, delta=1e-9)
            self.assertGreater(row["change_low"], 0.1)
        self.assertEqual(result.stderr.splitlines(), [
            f"scaling-report compare: threads {r['threads']}: slower by {r['change']:+.1%} "
            f"({r['change_low']:+.1%}..{r['change_high']:+.1%}), past --fail-above 10%"
            for r in report["rows"]])
        self.assertAlmostEqual(report["geomean"]["change"], 0.3, delta=0.05)

    def test_random_order_is_recorded_and_repeated_by_its_seed(self):
        law = {"t1_ms": 400}
        one = ["--threads", "1", "--repeat", "9", "--fixed-teams", "--steps", "1000"]
        _, report = self.run_compare(law, "--order", "random", "--seed", "7", sweep=one)
        firsts = report["new"]["interleaved"]["first"]
        self.assertEqual((report["new"]["interleaved"]["order"],
                          report["new"]["interleaved"]["seed"]), ("random", 7))
        self.assertEqual([e["side"] for e in self.log()][0::2], firsts)
        self.assertIn("base", firsts)
        self.assertIn("new", firsts)
        self.assertNotEqual(firsts, ["base", "new"] * 5)
        self.assertEqual(len(firsts), 10)
        _, again = self.run_compare(law, "--order", "random", "--seed", "7", sweep=one)
        self.assertEqual(again["new"]["interleaved"]["first"], firsts)
        # Without a seed one is drawn, and recorded.
        result, drawn = self.run_compare(law, "--order", "random", sweep=one)
        seed = drawn["base"]["interleaved"]["seed"]
        self.assertIsInstance(seed, int)
        self.assertIn(f"random order, seed {seed}", result.stdout)

    def test_what_pairing_mends_and_what_it_does_not(self):
        # New is 30% slower. At 2 threads one of its runs takes three times as
        # long: its pair's ratio stands out of the rest, and the estimate and
        # interval, of all the pairs' Walsh averages, shrug it off. At 4 threads
        # the runs are under a tenth of a second: a tick of the clock is noise
        # that the pairs hold. At 1 thread the machine was still warming up for
        # the first timed pair (both runs twice as long): each side's sweep
        # warns of its slow first run, but the pair's ratio is the others'. At
        # 8 threads pibench-mpi warned that threads shared processors: pairing
        # cannot mend that, and the row is inconclusive.
        crowded = ("rank 0 on host fake ran 8 threads on its 4 processors (0-3): give each "
                   "rank as many processors as threads")
        law = {"t1_ms": 1000, "by_threads": {"4": 80, "8": 400}, "factors": {"new": 1.3},
               "spikes": [{"factor": 3, "side": "new", "threads": 2, "n": [30]},
                          {"factor": 2, "n": [2, 3]}],
               "noise": {"cycle": [0.0, 0.01, 0.02]}}
        ran = fakes.compare(["--run", self.programs["base"], self.programs["new"],
                             "--threads", "1,2,4,8", "--repeat", "9", "--fixed-teams",
                             "--steps", "1000", "--out", self.out, "--fail-above", "10"],
                            plan={**VERSION, "law": law, "warnings": {"1000 8": crowded}})
        self.assertEqual(ran.status, 1, ran.stdout + ran.stderr)
        report = json.loads((self.out / "compare.json").read_text())
        rows = {r["threads"]: r for r in report["rows"]}
        self.assertEqual([rows[t]["verdict"] for t in (1, 2, 4, 8)],
                         ["slower", "slower", "slower", "inconclusive"])
        for threads in (1, 2, 4):
            self.assertEqual(rows[threads]["reasons"], [])
            self.assertAlmostEqual(rows[threads]["change"], 0.3, delta=0.02)
        odd = [(x, y) for x, y in zip(rows[2]["base_times"], rows[2]["new_times"])
               if y > 2 * x]
        self.assertEqual(odd, [(0.505, 1.95)])
        self.assertEqual(rows[8]["reasons"], [
            "base warned: pibench-mpi warned of its placement",
            "new warned: pibench-mpi warned of its placement"])
        lines = ran.stdout.splitlines()
        self.assertIn("inconclusive at threads 8: base warned: pibench-mpi warned of its "
                      "placement; new warned: pibench-mpi warned of its placement", lines)
        # Every side's warnings come along, under that side: the slow first
        # runs, new's outlier, the brief runs.
        for side in ("base", "new"):
            first = [w for w in report[side]["warnings"]
                     if w.startswith("a first timed run much slower")]
            self.assertEqual(len(first), 1, report[side]["warnings"])
            self.assertIn("1 thread(s): ", first[0])
            self.assertIn(f"{side} warned: {first[0]}", lines)
        self.assertTrue(any(w.startswith("runs under 0.1 s") and "4 thread(s): 0.080 s" in w
                            for w in report["base"]["warnings"]), report["base"]["warnings"])
        outlier = [w for w in report["new"]["warnings"] if w.startswith("statistical outliers")]
        self.assertEqual(len(outlier), 1)
        self.assertIn("2 thread(s): 1.950 s of a median of ", outlier[0])
        # Left out of the geometric mean and of --fail-above.
        self.assertEqual(report["geomean"]["keys"], [1, 2, 4])
        self.assertEqual([line.split(":")[1].strip() for line in ran.stderr.splitlines()],
                         ["threads 1", "threads 2", "threads 4"])

    def test_refusals(self):
        cases = [(["--pibench-mpi", "x"], "BASE and NEW take the place of --pibench-mpi"),
                 (["--seed", "3"], "--seed is for --order random")]
        for extra, said in cases:
            with self.subTest(extra):
                result = fakes.compare(["--run", "a", "b", "--fixed-teams", *extra, "--out",
                                        self.out])
                self.assertEqual(result.status, 2)
                self.assertIn(said, result.stderr)
                self.assertIsNone(result.runner)
                self.assertFalse(self.out.exists())
        # A sweep option that is wrong: one line, not the sweep's usage.
        for extra, said in ((["--repeat", "0"], "--repeat must be at least 1: '0'"),
                            (["--steps", "0"], "error: argument --steps: must be at least 1: "
                                               "'0'"),
                            (["--threads", "0"], "error: argument --threads: counts must be at "
                                                 "least 1: '0'"),
                            (["--weak", "--layouts", "4"], "error: --weak is for the thread "
                                                           "sweep and --ranks")):
            with self.subTest(extra):
                result = fakes.compare(["--run", "a", "b", *extra, "--out", self.out])
                self.assertEqual((result.status, result.stdout), (2, ""))
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("scaling-report compare"), lines[0])
                self.assertIn(said, lines[0])
                self.assertIsNone(result.runner)

    def test_help_lists_both_forms_options_under_the_name_run_as(self):
        # compare --help: the plain form's options and --run's; each command's help
        # under the name the tool was run as.
        from pibench_report import cli
        for tool in (fakes.TOOL, Path("/usr/bin/pibench-scaling-report")):
            name = tool.name
            with self.subTest(tool=name):
                for words, usage in ((["compare", "--help"], f"usage: {name} compare "),
                                     (["compare", "--run", "a", "b", "--help"],
                                      f"usage: {name} compare --run "),
                                     (["--help"], f"usage: {name} "),
                                     (["history", "--help"], f"usage: {name} history ")):
                    out, err = io.StringIO(), io.StringIO()
                    with mock.patch.object(sys, "argv", [str(tool)]), \
                            contextlib.redirect_stdout(out), contextlib.redirect_stderr(err), \
                            self.assertRaises(SystemExit) as done:
                        cli.main(words)
                    self.assertEqual((done.exception.code, err.getvalue()), (0, ""))
                    self.assertTrue(out.getvalue().startswith(usage), out.getvalue())
                    if words == ["compare", "--help"]:
                        for option in ("BASE.json", "--alpha", "--min-change", "--fail-above",
                                       "--out", "--run BASE NEW", "--order", "--seed",
                                       "--repeat N|auto", "--budget", "--duet"):
                            self.assertIn(option, out.getvalue())
                        self.assertIn(f"the sweep options as {name} --help lists them",
                                      out.getvalue())

    def test_a_program_that_cannot_run_is_status_3_and_one_line(self):
        # Under a load the sweep would warn of once begun: never begun, it does not.
        for mode, said in (("fail", f"{self.programs['base']} 1000 1 failed: boom"),
                           ("garbage", f"cannot read the output of {self.programs['base']} "
                                       "1000 1: 'hello\\n'")):
            with self.subTest(mode=mode):
                ran = fakes.compare(["--run", self.programs["base"], self.programs["new"],
                                     "--threads", "1,2", "--repeat", "3", "--steps", "1000",
                                     "--out", self.out], plan={"mode": mode}, load=14)
                self.assertEqual(ran.status, 3, ran.stderr)
                self.assertEqual(ran.stderr, f"scaling-report: {said}\n")
                self.assertEqual(ran.stdout, "")
                self.assertFalse(self.out.exists())



if __name__ == "__main__":
    unittest.main(verbosity=2)
