"""scaling-report history in-process: what add stores, what list and show
print, check's rules on hand-made series, check on a series of real A/A
sweeps of one machine, and the refusals. Two first adds at once, here as
threads that meet after reading the new file's version; many adders as
processes are e2e_test's."""

import copy
import json
import math
import os
import shutil
import sqlite3
import statistics
import tempfile
import threading
import unittest
from pathlib import Path
from unittest import mock

import fakes

DATA = fakes.ROOT / "tests" / "data"
# A fixed-teams thread sweep of 1, 2 and 4 threads, its runs within 1% of one another.
BASE = json.loads((DATA / "history-base.json").read_text())
# Twenty sweeps of one build, one after another on one machine, while others
# ran their suites on it: the same thing measured twenty times, under load.
REAL_SERIES = sorted((DATA / "history-aa").glob("*.json"))
SAME = "no change of 5% or more"
# A/A-like: each result's times off the base's by these factors, row by row.
WOBBLE = [(1.0, 1.0, 1.0), (1.02, 0.99, 1.01), (0.98, 1.01, 1.02), (1.01, 0.98, 0.99),
          (0.99, 1.02, 0.98), (1.015, 1.0, 1.005), (0.985, 1.005, 0.995)]


def result(k, factors=(1.0, 1.0, 1.0), **changes):
    """The base result as sweep k made it (its date k minutes on), its rows'
    times scaled by factors."""
    document = copy.deepcopy(BASE)
    document["context"]["date"] = f"2026-12-19T09:{k:02d}:00Z"
    for row, factor in zip(document["results"], factors):
        row["times"] = [round(t * factor, 3) for t in row["times"]]
        row["median_s"] = sorted(row["times"])[len(row["times"]) // 2]
    for path, value in changes.items():
        where = document
        *parents, last = path.split("__")
        for name in parents:
            where = where[int(name)] if name.isdigit() else where[name]
        where[int(last) if last.isdigit() else last] = value
    return document


class History(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="history-test-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.db = self.dir / "history.sqlite"
        self.count = 0

    def write(self, document, name=None):
        self.count += 1
        path = self.dir / (name or f"result-{self.count}.json")
        path.write_text(json.dumps(document))
        return path

    def history(self, *args, db=None, plan=None):
        words = [*args]
        if "--db" not in args and db is not False:
            words += ["--db", str(db or self.db)]
        return fakes.history(words, plan=plan, cwd=self.dir)

    def add(self, *documents):
        paths = [self.write(d) for d in documents]
        done = self.history("add", *map(str, paths))
        self.assertEqual(done.status, 0, done.stderr)
        return paths

    def check(self, document, *args):
        return self.history("check", str(self.write(document)), *args)

    def verdicts(self, output):
        """threads: check's verdict, or why it left the row out."""
        return {k: " ".join(words[8:]) for k, words in self.rows_of(output).items()}

    def rows_of(self, output):
        """threads: the words of check's table row."""
        lines = output.splitlines()
        start = next(k for k, line in enumerate(lines) if line.startswith("threads"))
        rows = {}
        for line in lines[start + 1:]:
            words = line.split()
            if not words or not words[0].isdigit():
                break
            rows[int(words[0])] = words
        return rows

    # -- add, list, show -----------------------------------------------------------

    def test_add_keeps_the_whole_result_and_its_fields_once(self):
        first, second = result(1), result(2)
        second["context"]["host"] = "node8"
        paths = self.add(first, second)
        again = self.history("add", str(paths[0]), str(self.write(first, "copy.json")))
        self.assertEqual(again.status, 0, again.stderr)
        self.assertEqual(again.stdout.splitlines()[0],
                         f"added 0 result(s) to {self.db}, which holds 2")
        self.assertIn(f"already there, not added again: {paths[0]}, {self.dir / 'copy.json'}",
                      again.stdout)
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 1)
            rows = db.execute("SELECT date, host, processor, program, version, compiler, "
                              "runtime, block_sum, sweep, steps, rows, document FROM results "
                              "ORDER BY id").fetchall()
            indexes = {name for (name,) in db.execute(
                "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")}
        self.assertEqual(rows[0][:11], (
            "2026-12-19T09:01:00Z", "node7", "AMD EPYC", "pibench-mpi", "1.0.0 (git 76c3556)",
            "GCC 12.2.0", "libgomp 12.2.0 (OpenMP 201511)",
            "AVX2 lanes (this build has: AVX2 lanes, SSE2 lanes, plain loop)", "threads",
            2000000000, 3))
        self.assertEqual(json.loads(rows[0][11]), first)
        self.assertEqual(rows[1][1], "node8")
        self.assertTrue(indexes, "no index")

    def test_list_filters_by_host_program_version_and_date(self):
        documents = [result(k) for k in range(1, 5)]
        documents[1]["context"]["host"] = "node8"
        documents[2]["context"]["fixed_teams"] = False  # pibench itself
        documents[3]["context"]["program"]["version"] = "1.1.0 (git 0badf00)"
        documents[3]["context"]["date"] = "2026-12-20T01:00:00Z"
        self.add(*documents)
        cases = [
            ([], [1, 2, 3, 4]),
            (["--host", "node7"], [1, 3, 4]),
            (["--program", "pibench"], [3]),
            (["--program", "pibench-mpi", "--host", "node7"], [1, 4]),
            (["--version", "1.1"], [4]),
            (["--since", "2026-12-19T09:02"], [2, 3, 4]),
            (["--until", "2026-12-19"], [1, 2, 3]),
            (["--since", "2026-12-19T09:02:00Z", "--until", "2026-12-19T09:03:00Z"], [2, 3]),
        ]
        for args, ids in cases:
            with self.subTest(args=args):
                listed = self.history("list", *args)
                self.assertEqual(listed.status, 0, listed.stderr)
                lines = listed.stdout.splitlines()
                self.assertEqual(lines[0].split(), ["id", "date", "host", "program", "version",
                                                    "sweep", "steps", "rows"])
                self.assertEqual([int(line.split()[0]) for line in lines[1:-1]], ids)
                self.assertEqual(lines[-1], f"{len(ids)} result(s)")
        self.assertIn("node8  pibench-mpi  1.0.0 (git 76c3556)  threads  2000000000     3",
                      self.history("list", "--host", "node8").stdout)
        self.assertEqual(self.history("list", "--since", "yesterday").status, 2)

    def test_show_prints_a_rows_medians_over_time_and_plots_them(self):
        slow_first = result(3)
        slow_first["results"][2]["times"][0] = 0.5
        self.add(result(1), result(2, (1, 1, 1.1)), slow_first)
        shown = self.history("show", "4", "--out", str(self.dir / "plots"))
        self.assertEqual(shown.status, 0, shown.stderr)
        lines = shown.stdout.splitlines()
        self.assertEqual(lines[0], "threads 4 of the threads sweep, 2000000000 steps: its median "
                                   "over time")
        self.assertEqual(lines[1].split(), ["date", "host", "version", "runs", "median", "s",
                                            "doubts"])
        self.assertEqual([line.split()[:2] + line.split()[5:] for line in lines[2:]],
                         [["2026-12-19T09:01:00Z", "node7", "5", "0.205"],
                          ["2026-12-19T09:02:00Z", "node7", "5", "0.226"],
                          ["2026-12-19T09:03:00Z", "node7", "5", "0.207", "a", "slow", "first",
                           "run"]])
        for args, message in ((["9"], "no stored result has the row threads 9"),
                              (["2 x 4"], "rows are counts"),
                              (["4", "--host", "nowhere"], "no stored result matches")):
            with self.subTest(args=args):
                refused = self.history("show", *args)
                self.assertEqual((refused.status, refused.stdout), (2, ""))
                self.assertIn(message, refused.stderr)
        if shutil.which("gnuplot") is None and not os.environ.get("CI"):
            self.skipTest("gnuplot is not installed")
        self.assertEqual((self.dir / "plots" / "history.png").read_bytes()[:4], b"\x89PNG")

    # -- check's rules -----------------------------------------------------------------

    def test_an_a_a_series_calls_nothing_and_a_slower_result_is_called(self):
        self.add(*[result(k, f) for k, f in enumerate(WOBBLE[:-1], 1)])
        cases = [
            # factors of the new result's rows, options, verdicts, status
            (WOBBLE[-1], [], None, 0),
            ((1.3, 1.3, 1.3), [], ["slower"] * 3, 0),
            ((0.7, 1.0, 1.3), [], ["faster", SAME, "slower"], 0),
            ((1.3, 1.12, 1.0), ["--fail-above", "20"], ["slower", "slower", SAME], 1),
            ((1.3, 1.12, 1.0), ["--fail-above", "30"], ["slower", "slower", SAME], 0),
        ]
        for factors, args, verdicts, status in cases:
            with self.subTest(factors=factors, args=args):
                checked = self.check(result(30, factors), *args)
                self.assertEqual(checked.status, status, checked.stdout + checked.stderr)
                found = list(self.verdicts(checked.stdout).values())
                if verdicts is None:
                    # A/A: nothing called either way.
                    self.assertFalse({"slower", "faster"} & set(found), checked.stdout)
                else:
                    self.assertEqual(found, verdicts, checked.stdout)
                self.assertIn("past: 6 result(s) of it, 2026-12-19T09:01:00Z to "
                              "2026-12-19T09:06:00Z", checked.stdout)
                self.assertEqual(checked.stdout.splitlines()[-1].split(":")[0],
                                 "judged 3 of 3 row(s)")
        rows = self.rows_of(self.check(result(30, (1.3, 1, 1))).stdout)
        # The past median is the geometric mean of the six medians.
        past = math.exp(statistics.fmean(math.log(0.8 * f[0]) for f in WOBBLE[:-1]))
        self.assertEqual(rows[1][1:4], [f"{past:.3f}", "1.040", f"{1.04 / past - 1:+.1%}"])
        failing = self.check(result(30, (1.3, 1.12, 1.0)), "--fail-above", "20")
        interval = self.rows_of(failing.stdout)[1][4]
        self.assertEqual(failing.stderr.splitlines(), [
            f"scaling-report history: threads 1: slower by {1.04 / past - 1:+.1%} "
            f"({interval}), past --fail-above 20%"])

    def test_the_interval_is_the_t_tests_own(self):
        # The past's log medians, and the new one's runs: the interval by hand,
        # from Student's t with n - 1 degrees of freedom, the past's spread
        # over a new draw and the new median's own variance (pi/2 of the
        # mean's); one row, so at 95%. The past median is their geometric
        # mean, which their spread sets well apart from the arithmetic one.
        from pibench_report import stats
        pasts = [0.8 * f for f in (1.0, 1.3, 0.8, 1.2, 0.9)]
        for k, m in enumerate(pasts, 1):
            document = result(k)
            document["results"] = document["results"][:1]
            document["results"][0]["times"] = [m] * 5
            self.add(document)
        new = result(30)
        new["results"] = new["results"][:1]
        new["results"][0]["times"] = [0.9, 0.91, 0.89, 0.95, 0.88]
        row = self.rows_of(self.check(new).stdout)[1]
        past = math.prod(pasts) ** (1 / 5)
        self.assertEqual(row[1:4], [f"{past:.3f}", "0.900", f"{0.9 / past - 1:+.1%}"])
        self.assertNotEqual(f"{past:.3f}", f"{statistics.fmean(pasts):.3f}")
        logs = [math.log(m) for m in pasts]
        runs = [math.log(t) for t in new["results"][0]["times"]]
        deviation = statistics.median([abs(x - math.log(0.9)) for x in runs])
        own = math.pi / 2 * (1.4826 * deviation) ** 2 / 5
        scale = math.sqrt(statistics.variance(logs) * (1 + 1 / 5) + own)
        centre = math.log(0.9) - statistics.fmean(logs)
        half = stats.t_quantile(0.975, 4) * scale
        self.assertEqual(row[4], f"{math.exp(centre - half) - 1:+.1%}..{math.exp(centre + half) - 1:+.1%}")
        self.assertEqual(row[5:7], ["95.0%", f"{2 * stats.t_sf(abs(centre) / scale, 4):.3g}"])

    def test_a_sure_change_below_min_change_is_no_change_of_that_size(self):
        # Sweeps within 0.3% of one another: 3% is far outside their spread,
        # and its interval inside the 5% the default asks; past the 2% asked
        # instead, slower.
        tight = [(1.0, 1, 1), (1.003, 1, 1), (0.997, 1, 1), (1.001, 1, 1), (0.999, 1, 1)]
        self.add(*[result(k, f) for k, f in enumerate(tight, 1)])
        for args, verdict in (([], SAME), (["--min-change", "2"], "slower")):
            with self.subTest(args=args):
                rows = self.rows_of(self.check(result(30, (1.03, 1, 1)), *args).stdout)
                self.assertLess(float(rows[1][6]), 0.01)
                self.assertEqual(" ".join(rows[1][8:]), verdict)

    def test_a_change_within_the_pasts_spread_is_inconclusive(self):
        # Sweep to sweep 30% apart, a 30% slower result is one the past has
        # seen; 10% apart, a 15% slower one is too: a new sweep varies as a
        # past one, and the interval says the series cannot tell.
        cases = [([1, 1.3, 0.8, 1.2, 0.9], 1.3), ([1, 1.1, 0.9, 1.05, 0.95], 1.15)]
        for k, (spread, new) in enumerate(cases):
            with self.subTest(spread=spread):
                self.db = self.dir / f"spread-{k}.sqlite"
                self.add(*[result(j, (f, f, f)) for j, f in enumerate(spread, 1)])
                checked = self.check(result(30, (new, new, new)))
                self.assertEqual(checked.status, 0, checked.stderr)
                self.assertEqual(list(self.verdicts(checked.stdout).values()),
                                 ["inconclusive"] * 3)

    def test_only_short_brief_and_crowded_rows_are_left_out(self):
        past = [result(k, f) for k, f in enumerate(WOBBLE[:5], 1)]
        past[0]["results"][1]["times"] = [0.9, 0.402, 0.398, 0.41, 0.401]  # slow first
        past[1]["results"][1].update(team=1, short=True)
        self.add(*past)
        new = result(30, (1.3, 1.3, 1.3))
        new["results"][0].update(team=1, short=True)
        new["results"][2]["times"] = [0.27, 0.27, 0.9, 0.27, 0.27]  # an outlier
        checked = self.check(new)
        rows = self.rows_of(checked.stdout)
        self.assertEqual(" ".join(rows[1][8:]), "left out: short team")
        # An outlier, a slow first run, a busy machine: other work, which
        # widens the spread; the row is judged.
        self.assertEqual(rows[4][8], "slower")
        # The short past row of 2 threads is not used; the slow first one is.
        self.assertEqual((rows[2][7], rows[2][8]), ("4", "slower"))
        self.assertEqual(checked.stdout.splitlines()[-1],
                         "judged 2 of 3 row(s): 2 slower; left out 1 (short team: 1)")
        # Runs too brief for the tick clock are left out.
        brief = result(31, (1.3, 1.3, 0.3))
        self.assertEqual(" ".join(self.rows_of(self.check(brief).stdout)[4][8:]),
                         "left out: runs under 0.1 s")
        # Fewer than three usable past rows: the row is left out, saying so.
        past_short = result(6)
        past_short["results"][1].update(team=1, short=True)
        self.add(past_short)
        new = result(31, (1.3, 1.3, 1.3))
        checked = self.check(new, "--last", "3")
        rows = self.rows_of(checked.stdout)
        self.assertEqual(" ".join(rows[2][8:]),
                         "left out: 2 past result(s) usable for this row, 3 needed")
        self.assertIn("left out 1 (too few usable past results: 1)",
                      checked.stdout.splitlines()[-1])

    def test_placement_warnings_leave_their_rows_out(self):
        self.add(*[result(k, f) for k, f in enumerate(WOBBLE[:4], 1)])
        new = result(30, (1.3, 1.3, 1.3))
        new["warnings"] = [
            "pibench-mpi warned of its placement in 2 of 3 rows (2 thread(s), 4 thread(s)), "
            "whose times are those of threads sharing processors: pibench-mpi: warning: ..."]
        rows = self.rows_of(self.check(new).stdout)
        self.assertEqual(rows[1][8], "slower")
        self.assertEqual([" ".join(rows[k][8:]) for k in (2, 4)],
                         ["left out: pibench-mpi warned of its placement"] * 2)

    def test_a_check_that_judged_nothing_says_so_with_its_own_status(self):
        self.add(*[result(k, f) for k, f in enumerate(WOBBLE[:4], 1)])
        new = result(30, (1.3, 1.3, 1.3))
        for row in new["results"]:
            row.update(team=1, short=True)
        checked = self.check(new)
        self.assertEqual(checked.status, 0)
        self.assertEqual(checked.stdout.splitlines()[-1],
                         "judged 0 of 3 row(s); left out 3 (short team: 3)")
        gate = self.check(new, "--fail-above", "5")
        self.assertEqual(gate.status, 4)
        self.assertEqual(gate.stderr.splitlines(), [
            "scaling-report history: no row could be judged, so --fail-above cannot pass: see "
            "why each was left out"])

    def test_the_load_is_a_note(self):
        self.add(*[result(k, f, load_15min={"before": 4.0 + k, "after": 5.0 + k})
                   for k, f in enumerate(WOBBLE[:4], 1)])
        new = result(30, (1.3, 1.3, 1.3), load_15min={"before": 31.72, "after": 30.0})
        new["context"]["steal"] = 0.12
        checked = self.check(new)
        self.assertEqual(list(self.verdicts(checked.stdout).values()), ["slower"] * 3)
        self.assertIn("note: the new sweep ran at a 15-minute load of 31.72, the past ones at "
                      "6.00 to 9.00", checked.stdout.splitlines())
        self.assertIn("note: the hypervisor took 12% of the processors' time during the new "
                      "sweep (steal)", checked.stdout.splitlines())

    def test_only_the_same_fingerprint_counts(self):
        own = [result(k, f) for k, f in enumerate(WOBBLE[:3], 1)]
        others = []
        for k, (path, value) in enumerate([
                ("host", "node8"), ("processor__model", "Intel Xeon"),
                ("program__version", "1.0.1 (git 1234567)"), ("program__compiler", "Clang 14.0.6"),
                ("program__openmp_runtime", "LLVM OMP 14"), ("fixed_teams", False)], 10):
            document = result(k, (1.3, 1.3, 1.3))
            where = document["context"]
            *parents, last = path.split("__")
            for name in parents:
                where = where[name]
            where[last] = value
            others.append(document)
        steps = result(20, (1.3, 1.3, 1.3), steps=1000000000)
        mode = result(21, (1.3, 1.3, 1.3), mode="weak")
        later = result(40, (1.3, 1.3, 1.3))
        self.add(*own, *others, steps, mode, later)
        checked = self.check(result(30))
        self.assertEqual(checked.status, 0, checked.stderr)
        self.assertIn("past: 3 result(s) of it, 2026-12-19T09:01:00Z to 2026-12-19T09:03:00Z",
                      checked.stdout)
        self.assertIn("fingerprint: host node7, AMD EPYC, pibench-mpi 1.0.0, "
                      "GCC 12.2.0, libgomp 12.2.0 (OpenMP 201511), threads sweep, "
                      "2000000000 steps", checked.stdout)
        # The 30% slower others are none of its past: nothing is called.
        self.assertFalse({"slower", "faster"} & set(self.verdicts(checked.stdout).values()))
        # The last N: of six, the three latest, all 30% slower.
        self.add(*[result(k, (1.3, 1.3, 1.3)) for k in (4, 5, 6)])
        checked = self.check(result(30, (1.3, 1.3, 1.3)), "--last", "3")
        self.assertIn("past: 3 result(s) of it, 2026-12-19T09:04:00Z to 2026-12-19T09:06:00Z "
                      "(the last 3 of 6)", checked.stdout)
        self.assertEqual(list(self.verdicts(checked.stdout).values()), [SAME] * 3)
        # Another commit of the same release is the same program's past.
        commit = result(7, (1.3, 1.3, 1.3))
        commit["context"]["program"]["version"] = "1.0.0 (git 0badf00)"
        self.add(commit)
        self.assertIn("(the last 3 of 7)", self.check(result(30), "--last", "3").stdout)

    def test_fewer_than_three_past_results_are_refused(self):
        self.add(result(1), result(2))
        stored = self.add(result(3))[0]
        # The result itself, once stored, is not its own past.
        checked = self.history("check", str(stored))
        self.assertEqual((checked.status, checked.stdout), (2, ""))
        self.assertEqual(checked.stderr.splitlines(), [
            f"scaling-report history: 2 past result(s) of this fingerprint in {self.db} (host "
            "node7, AMD EPYC, pibench-mpi 1.0.0, GCC 12.2.0, libgomp 12.2.0 "
            "(OpenMP 201511), threads sweep, 2000000000 steps); check needs at least 3"])
        self.assertEqual(self.check(result(30)).status, 0)

    # -- --confirm ---------------------------------------------------------------------

    def confirmable(self, new_factor):
        """Six past results of a build, a new one whose program is a file here,
        and a plan in which the new program runs new_factor times as long."""
        self.add(*[result(k, f) for k, f in enumerate(WOBBLE[:-1], 1)])
        program = self.dir / "bin" / "new"
        program.parent.mkdir(exist_ok=True)
        program.write_text("#!/bin/sh\n")
        program.chmod(0o755)
        new = result(30, (1.3, 1.3, 1.0))
        new["context"]["program"]["path"] = str(program)
        plan = {"law": {"by_threads": {"1": 800, "2": 400, "4": 205},
                        "factors": {"new": new_factor}, "noise": {"gauss": 0.01}},
                "version": "pibench-mpi 1.0.0 (git 76c3556)"}
        return new, plan

    def test_confirm_runs_both_programs_for_the_rows_it_would_call(self):
        new, plan = self.confirmable(1.3)
        base = self.dir / "bin" / "base"
        checked = self.history("check", str(self.write(new)), "--confirm", str(base),
                               "--fail-above", "5", "--out", str(self.dir / "confirm"),
                               plan=plan)
        self.assertEqual(checked.status, 1, checked.stdout + checked.stderr)
        lines = checked.stdout.splitlines()
        self.assertIn(f"confirm: threads 1, 2, {base} against {self.dir / 'bin' / 'new'}, "
                      "their runs interleaved until each row is decided:", lines)
        self.assertIn("confirmed, from interleaved runs: threads 1 slower; threads 2 slower",
                      lines)
        # The 4-thread row, no change against its past, was not run again.
        ran = {c["argv"][1] for c in checked.runner.calls()}
        self.assertEqual(ran, {"1", "2"})
        self.assertEqual({c["side"] for c in checked.runner.calls()}, {"base", "new"})
        self.assertEqual(lines[-1], "judged 3 of 3 row(s): 2 slower, 1 no change")
        self.assertTrue((self.dir / "confirm" / "base" / "scaling.json").exists())

    def test_confirm_overrules_a_call_the_runs_do_not_bear_out(self):
        # The past says slower; run against the base, the new program is the same.
        new, plan = self.confirmable(1.0)
        checked = self.history("check", str(self.write(new)), "--confirm",
                               str(self.dir / "bin" / "base"), "--fail-above", "5",
                               "--out", str(self.dir / "confirm"), plan=plan)
        self.assertEqual(checked.status, 0, checked.stdout + checked.stderr)
        self.assertIn("confirmed, from interleaved runs: threads 1 no change of 5% or more; "
                      "threads 2 no change of 5% or more", checked.stdout.splitlines())

    def test_confirm_without_the_new_program_is_one_line(self):
        gone = str(self.dir / "gone" / "pibench-mpi")
        for path, said in [
                (gone, f"the new result's program {gone} is gone, so its rows cannot be "
                       "confirmed: keep the build, or check without --confirm"),
                # Recorded relative to a folder this check does not run in.
                ("gone/pibench-mpi", "the new result's program gone/pibench-mpi is recorded "
                                     "relative to the folder its sweep ran in, and is not under "
                                     "this one: run the check from there")]:
            with self.subTest(path=path):
                new, plan = self.confirmable(1.3)
                new["context"]["program"]["path"] = path
                checked = self.history("check", str(self.write(new)), "--confirm", "base",
                                       plan=plan)
                self.assertEqual((checked.status, checked.stdout), (3, ""))
                self.assertEqual(checked.stderr.splitlines(), [f"scaling-report history: {said}"])
                self.assertIsNone(checked.runner)

    # -- a real series -----------------------------------------------------------------

    def test_real_a_a_sweeps_on_a_busy_machine_are_judged_and_nothing_called(self):
        # Taken while the machine's 15-minute load was 6 to 11 on its 15
        # processors: every result warned of it. Every row is judged, and no
        # A/A check calls a row; a result slowed by 30% is called where the
        # past's spread allows it (one thread).
        self.assertEqual(len(REAL_SERIES), 20)
        done = self.history("add", *map(str, REAL_SERIES))
        self.assertEqual(done.status, 0, done.stderr)
        slower = json.loads(REAL_SERIES[-1].read_text())
        slower["context"]["date"] = "2026-12-19T23:59:59Z"
        for row in slower["results"]:
            row["times"] = [round(t * 1.3, 3) for t in row["times"]]
        for path in REAL_SERIES[3:]:
            with self.subTest(result=path.name):
                checked = self.history("check", str(path))
                self.assertEqual(checked.status, 0, checked.stderr)
                past = min(10, REAL_SERIES.index(path))
                self.assertIn(f"past: {past} result(s) of it", checked.stdout)
                verdicts = list(self.verdicts(checked.stdout).values())
                self.assertEqual(len(verdicts), 3)
                self.assertFalse({"slower", "faster"} & set(verdicts), checked.stdout)
                self.assertTrue(checked.stdout.splitlines()[-1].startswith(
                    "judged 3 of 3 row(s): "), checked.stdout)
        checked = self.history("check", str(self.write(slower, "slower.json")))
        self.assertEqual(self.verdicts(checked.stdout)[1], "slower", checked.stdout)

    # -- bad input and two at once -----------------------------------------------------

    def test_bad_input_gets_one_line_and_status_2(self):
        good = self.write(result(1))
        garbage = self.dir / "garbage.sqlite"
        garbage.write_bytes(b"this is not an SQLite file, though it is long enough to be one" * 20)
        newer = self.dir / "newer.sqlite"
        with sqlite3.connect(newer) as db:
            db.execute("CREATE TABLE results (id INTEGER)")
            db.execute("PRAGMA user_version = 7")
        foreign = self.dir / "foreign.sqlite"
        with sqlite3.connect(foreign) as db:
            db.execute("CREATE TABLE songs (title TEXT)")
        not_result = self.write({"benchmarks": []}, "gbench.json")
        truncated = self.dir / "cut.json"
        truncated.write_text(json.dumps(result(1))[:200])
        cases = [
            (["add", str(good)], garbage, "is not a pibench history: file is not a database"),
            (["list"], garbage, "is not a pibench history: file is not a database"),
            (["check", str(good)], garbage, "is not a pibench history: file is not a database"),
            (["add", str(good)], newer, "has schema version 7, newer than this "
                                        "scaling-report's 1: use a newer scaling-report"),
            (["show", "4"], newer, "has schema version 7"),
            (["add", str(good)], foreign, "is an SQLite file but not a pibench history"),
            (["add", str(good), str(not_result)], self.db, "is not a scaling-report result: it "
                                                           "has no list of results"),
            (["add", str(truncated)], self.db, "is not a result JSON: truncated"),
            (["add", str(self.dir / "missing.json")], self.db, "cannot read result"),
            (["list"], self.dir / "none.sqlite", "no history at"),
        ]
        for args, db, message in cases:
            with self.subTest(args=args, db=db.name):
                before = db.read_bytes() if db.exists() else None
                refused = self.history(*args, db=db)
                self.assertEqual((refused.status, refused.stdout), (2, ""))
                self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)
                self.assertIn(message, refused.stderr)
                self.assertEqual(db.read_bytes() if db.exists() else None, before)
        # A bad file among good ones: none of them is added.
        self.assertFalse(self.db.exists())
        no_context = result(5)
        del no_context["context"]
        self.add(result(1), result(2), result(3))
        refused = self.check(no_context)
        self.assertEqual(refused.status, 2)
        self.assertIn("has no context (host, date, build)", refused.stderr)

    def test_a_list_that_fails_leaves_nothing_of_it(self):
        # A bad file in the middle of the list, or a file that refuses the
        # second insert (as a full disk would): the results before it are not
        # kept either.
        self.add(result(1))
        with sqlite3.connect(self.db) as db:
            db.execute("CREATE TRIGGER refuse BEFORE INSERT ON results WHEN NEW.host = 'node9' "
                       "BEGIN SELECT RAISE(ABORT, 'no room'); END")
        refused_host = result(4)
        refused_host["context"]["host"] = "node9"
        cases = [({"results": []}, "is not a scaling-report result: it has no step count"),
                 (refused_host, f"cannot add to {self.db}: no room")]
        for bad, said in cases:
            with self.subTest(said=said):
                paths = [self.write(result(2)), self.write(bad), self.write(result(3))]
                refused = self.history("add", *map(str, paths))
                self.assertEqual((refused.status, refused.stdout), (2, ""))
                self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)
                self.assertIn(said, refused.stderr)
                with sqlite3.connect(self.db) as db:
                    self.assertEqual(db.execute("SELECT date FROM results").fetchall(),
                                     [("2026-12-19T09:01:00Z",)])
                # And the failed add holds no lock: another writer gets in at once.
                writer = sqlite3.connect(self.db, timeout=0, isolation_level=None)
                writer.execute("BEGIN IMMEDIATE")
                writer.execute("ROLLBACK")
                writer.close()
        # A step count past 64 bits, as a hand-edited file may have: one line.
        huge = result(5)
        huge["steps"] = 2**63
        refused = self.history("add", str(self.write(huge)))
        self.assertEqual((refused.status, refused.stdout), (2, ""))
        self.assertIn("it has no step count", refused.stderr)
        self.assertNotIn("Traceback", refused.stderr)

    def test_two_first_adds_on_a_missing_file_make_one_history(self):
        # Each add, once it has read the new file's version, waits for the
        # other to have read it too, for a second at most. The first holds
        # the file from before its read until it has made the schema, so the
        # second reads the version it wrote, and both land.
        from pibench_report import result as results, store
        real = sqlite3.connect
        start, met = threading.Barrier(2), threading.Barrier(2, timeout=1)

        class Meeting:
            """A connection that meets the other add after the version is read."""

            def __init__(self, *args, **kwargs):
                self.db = real(*args, **kwargs)

            def __getattr__(self, name):
                return getattr(self.db, name)

            def execute(self, sql, *values):
                if sql.startswith("SELECT name FROM sqlite_master"):
                    try:
                        met.wait()
                    except threading.BrokenBarrierError:
                        pass
                return self.db.execute(sql, *values)
        failed = []

        def add(document):
            path = self.write(document)
            start.wait()
            try:
                checked = results.read(path, "result")
                db = store.connect(self.db, create=True)
                store.add(db, self.db, [(path, document, store.fields(checked))])
                db.close()
            except Exception as error:
                failed.append(f"{type(error).__name__}: {error}")
        adders = [threading.Thread(target=add, args=(result(k),)) for k in (1, 2)]
        with mock.patch.object(sqlite3, "connect", Meeting):
            for adder in adders:
                adder.start()
            for adder in adders:
                adder.join(timeout=120)
        self.assertEqual([a.is_alive() for a in adders], [False, False])
        self.assertEqual(failed, [])
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 1)
            self.assertEqual(db.execute("SELECT count(*) FROM results").fetchone()[0], 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
