"""The verdicts: one test's interval behind every call, Holm's levels over a
comparison's rows, mirror images, the geometric mean between its rows, and
compare --run's pairs until a row is decided, on simulated rows and on the
in-process stand-in."""

import contextlib
import io
import json
import random
import re
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fakes  # noqa: E402
import simulate  # noqa: E402
from pibench_report import compare, result, stats  # noqa: E402
from pibench_report.commands import compare as compare_command  # noqa: E402
from pibench_report.runner import LOOKS  # noqa: E402
from pibench_report.verdict import verdict  # noqa: E402


class Rule(unittest.TestCase):
    def test_the_interval_decides(self):
        # estimate, interval, min-change, doubts: the verdict.
        cases = [
            (0.10, 0.02, 0.20, 0.05, (), "slower"),
            (-0.10, -0.20, -0.02, 0.05, (), "faster"),
            # Beyond zero, but the change is below --min-change, and the interval
            # reaches past it: more runs would tell.
            (0.03, 0.01, 0.08, 0.05, (), "inconclusive"),
            # Beyond zero and inside +-min-change: no change of that size.
            (0.02, 0.01, 0.04, 0.05, (), "no change"),
            (0.00, -0.049, 0.049, 0.05, (), "no change"),
            (0.00, -0.05, 0.04, 0.05, (), "inconclusive"),
            (-0.06, -0.32, 1.07, 0.05, (), "inconclusive"),
            # The estimate at --min-change exactly is a call.
            (0.05, 0.01, 0.09, 0.05, (), "slower"),
            (0.30, 0.20, 0.40, 0.05, ("base warned",), "inconclusive"),
            (0.30, None, None, 0.05, (), "inconclusive"),
        ]
        for estimate, low, high, least, doubts, word in cases:
            with self.subTest(estimate=estimate, low=low, high=high, doubts=doubts):
                self.assertEqual(verdict(estimate, low, high, least, doubts), word)

    def test_a_call_and_its_interval_never_disagree(self):
        # Random pairs and separate samples, with ties and zeros among them: the
        # interval leaves out zero exactly where p is at most the level.
        draw = random.Random(11)
        for trial in range(300):
            n = draw.randint(2, 30)
            values = [round(draw.gauss(draw.choice([0, 0.05, 0.3]), 0.1), 2) for _ in range(n)]
            level = draw.choice([0.05, 0.01, 0.0167, 0.00185])
            a = [round(draw.gauss(1, 0.1), 2) for _ in range(draw.randint(2, 12))]
            b = [round(draw.gauss(1.1, 0.1), 2) for _ in range(draw.randint(2, 12))]
            for estimate, interval, p in (stats.signed_rank(values, level),
                                          stats.rank_sum(a, b, level)):
                with self.subTest(trial=trial):
                    excludes = interval is not None and (interval[0] > 0 or interval[1] < 0)
                    self.assertEqual(excludes, p <= level, (interval, p, level))
                    if interval is not None:
                        self.assertLessEqual(interval[0], estimate)
                        self.assertLessEqual(estimate, interval[1])

    def test_the_signed_rank_test_by_hand(self):
        # Nine pairs, all slower: the exact two-sided p is 2 / 2^9, the estimate
        # the median of the 45 Walsh averages, and at 95% the interval runs from
        # the 6th smallest to the 6th largest (P(S <= 5) = 0.0195 <= 0.025 < P(S <= 6)).
        logs = [0.1 + 0.01 * k for k in range(9)]
        estimate, interval, p = stats.signed_rank(logs, 0.05)
        walsh = sorted((x + y) / 2 for i, x in enumerate(logs) for y in logs[i:])
        self.assertAlmostEqual(p, 2 / 512)
        self.assertAlmostEqual(estimate, walsh[22])
        self.assertEqual(interval, (walsh[5], walsh[39]))
        # Five pairs cannot give a 95% interval: their least p is 2 / 32.
        self.assertIsNone(stats.signed_rank(logs[:5], 0.05)[1])

    def test_holm_shares_alpha(self):
        cases = [
            # p-values, alpha: each row's level.
            ([0.01, 0.04, 0.03], 0.05, [0.05 / 3, 0.025, 0.025]),
            ([0.001, 0.5, 0.02], 0.05, [0.05 / 3, 0.05, 0.025]),
            ([0.2], 0.05, [0.05]),
        ]
        for p_values, alpha, levels in cases:
            with self.subTest(p_values=p_values):
                found = stats.holm_levels(p_values, alpha)
                for got, want in zip(found, levels):
                    self.assertAlmostEqual(got, want)


def side(times_by_threads, interleaved=None, name="base"):
    rows = [{"threads": t, "team": t, "times": times} for t, times in times_by_threads.items()]
    document = fakes.result(rows, sweep="threads")
    if interleaved is not None:
        document["interleaved"] = dict(interleaved, side=name)
    return result.check(document, f"{name}.json", name)


class Comparison(unittest.TestCase):
    def compared(self, base, new, paired=True, alpha=0.05, least=0.05):
        pairing = {"id": "x", "order": "alternate"} if paired else None
        return compare.comparison(side(base, pairing, "base"), side(new, pairing, "new"),
                                  alpha, least)

    def sides(self, factors, runs=15, noise=0.03, seed=5):
        draw = random.Random(seed)
        base, new = {}, {}
        for threads, factor in factors.items():
            base[threads] = [round(0.8 / threads * (1 + draw.gauss(0, noise)), 3)
                             for _ in range(runs)]
            new[threads] = [round(t * factor * (1 + draw.gauss(0, noise)), 3)
                            for t in base[threads]]
        return base, new

    def test_every_call_agrees_with_its_interval(self):
        base, new = self.sides({1: 1.3, 2: 1.0, 4: 0.7, 8: 1.04})
        for paired in (True, False):
            for row in self.compared(base, new, paired)["rows"]:
                with self.subTest(paired=paired, threads=row["key"]):
                    low, high = row["change_low"], row["change_high"]
                    if row["verdict"] == "slower":
                        self.assertGreater(low, 0)
                    if row["verdict"] == "faster":
                        self.assertLess(high, 0)
                    if row["verdict"] == "no change":
                        self.assertGreater(low, -0.05)
                        self.assertLess(high, 0.05)
                    self.assertLessEqual(low, row["change"])
                    self.assertLessEqual(row["change"], high)
        rows = {r["key"]: r["verdict"] for r in self.compared(base, new)["rows"]}
        self.assertEqual((rows[1], rows[4]), ("slower", "faster"))

    def test_the_rows_share_alpha_by_holm(self):
        base, new = self.sides({1: 1.3, 2: 1.3, 4: 1.3})
        rows = self.compared(base, new)["rows"]
        ordered = sorted(rows, key=lambda r: r["p_value"])
        # All three rejected: levels alpha/3, alpha/2, alpha.
        self.assertEqual([round(r["level"], 4) for r in ordered],
                         [round(1 - 0.05 / 3, 4), 0.975, 0.95])

    def test_swapped_sides_are_mirror_images(self):
        base, new = self.sides({1: 1.3, 2: 1.05, 4: 0.8, 8: 1.0}, noise=0.05)
        one = self.compared(base, new)
        other = self.compared(new, base)
        mirror = {"slower": "faster", "faster": "slower"}
        for a, b in zip(one["rows"], other["rows"]):
            with self.subTest(threads=a["key"]):
                self.assertEqual(b["verdict"], mirror.get(a["verdict"], a["verdict"]))
                self.assertAlmostEqual((1 + a["change"]) * (1 + b["change"]), 1)
                self.assertAlmostEqual((1 + a["change_low"]) * (1 + b["change_high"]), 1)
        if one["mean"] is not None:
            self.assertAlmostEqual(one["mean"]["ratio"] * other["mean"]["ratio"], 1)

    def test_the_geometric_mean_lies_between_its_rows(self):
        for seed in range(20):
            base, new = self.sides({1: 1.25, 2: 1.1, 4: 1.02, 8: 0.9}, seed=seed, noise=0.02)
            found = self.compared(base, new)
            mean = found["mean"]
            decided = [r for r in found["rows"] if r["key"] in mean["keys"]]
            with self.subTest(seed=seed):
                self.assertTrue(decided)
                self.assertEqual(set(mean["keys"]),
                                 {r["key"] for r in found["rows"]
                                  if r["verdict"] in ("slower", "faster", "no change")})
                for name in ("change", "change_low", "change_high"):
                    values = [r[name] for r in decided]
                    self.assertLessEqual(min(values), mean[name] + 1e-12)
                    self.assertLessEqual(mean[name], max(values) + 1e-12)


class Sequential(unittest.TestCase):
    """The rule on a thousand simulated rows: each row stops at the first of
    its looks that decides it, every look at an equal share of its alpha."""

    def test_a_a_rows_are_called_at_most_alpha_of_the_time(self):
        found = simulate.simulate(1000, 0.0, simulate.MEASURED, row_ms=simulate.MEASURED_MS)
        wrong = found["verdicts"].get("slower", 0) + found["verdicts"].get("faster", 0)
        self.assertLessEqual(wrong / 1000, 0.05, found)

    def test_a_ten_per_cent_change_is_called_slower(self):
        found = simulate.simulate(1000, 0.10, simulate.MEASURED, row_ms=simulate.MEASURED_MS)
        self.assertGreaterEqual(found["verdicts"].get("slower", 0) / 1000, 0.95, found)
        self.assertEqual(found["verdicts"].get("faster", 0)
                         + found["verdicts"].get("no change", 0), 0, found)

    def test_a_row_stops_at_its_first_deciding_look(self):
        # 30% slower with little noise: decided at the first look that can.
        called, pairs, _ = simulate.simulate_row(1, 0.30, {"gauss": 0.01})
        self.assertEqual((called, pairs), ("slower", LOOKS[0]))
        # The budget ends a row that cannot be decided: A/A at 30% noise, 20 s.
        called, pairs, seconds = simulate.simulate_row(1, 0.0, {"gauss": 0.3}, budget_s=20)
        self.assertEqual(called, "inconclusive")
        self.assertLess(pairs, LOOKS[1])
        self.assertLessEqual(seconds, 20 + 2 * 0.7 * 1.5)


class CompareRun(unittest.TestCase):
    """compare --run in-process, on the stand-in."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="verdicts-test-"))
        self.addCleanup(shutil.rmtree, self.dir)

    def run_compare(self, plan, *words, status=0):
        runners = []

        def runner_of(programs, order, seed, **options):
            runners.append(fakes.FakeInterleavedRunner(plan, programs, order, seed, **options))
            return runners[-1]
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            got = compare_command.main(["--run", "base", "new", *words, "--out",
                                        str(self.dir / "out")],
                                       runner_of=runner_of, machine=fakes.machine(0.5))
        self.assertEqual(got, status, out.getvalue() + err.getvalue())
        report = (json.loads((self.dir / "out" / "compare.json").read_text())
                  if (self.dir / "out" / "compare.json").exists() else None)
        return out.getvalue(), err.getvalue(), report, runners

    def law(self, factor, noise=0.02):
        return {"law": {"by_threads": {"1": 400, "2": 200, "4": 110},
                        "factors": {"new": factor}, "noise": {"gauss": noise}},
                "version": "pibench-mpi 1.0.0 ({side})"}

    def test_pairs_until_each_row_is_decided(self):
        out, _, report, runners = self.run_compare(
            self.law(1.2), "--threads", "1,2,4", "--fixed-teams", "--steps", "1000")
        self.assertEqual([r["verdict"] for r in report["rows"]], ["slower"] * 3)
        base = json.loads((self.dir / "out" / "base" / "scaling.json").read_text())
        sequential = base["interleaved"]["sequential"]
        self.assertEqual((sequential["rows"], sequential["looks"]), (3, list(LOOKS)))
        self.assertAlmostEqual(sequential["look_alpha"], 0.05 / (3 * len(LOOKS)))
        for row in base["results"]:
            # Stopped at a look, decided, and every pair a warm-up pair apart.
            self.assertIn(len(row["times"]), LOOKS)
            self.assertEqual(row["interleaving"]["stopped"], "decided")
            self.assertEqual(row["interleaving"]["pairs"], len(row["times"]))
        for row in report["rows"]:
            self.assertAlmostEqual(row["level"], 1 - sequential["look_alpha"])
        self.assertIn("each row until decided", out)
        self.assertIn(f"levels: each look at a row's pairs at {1 - sequential['look_alpha']:.4%}",
                      out)
        # The plain compare of the two files reads the same design, and calls the same.
        again = compare.comparison(
            result.read(self.dir / "out" / "base" / "scaling.json", "base"),
            result.read(self.dir / "out" / "new" / "scaling.json", "new"), 0.05, 0.05)
        self.assertEqual([(r["change_low"], r["verdict"]) for r in again["rows"]],
                         [(r["change_low"], r["verdict"]) for r in report["rows"]])

    def test_an_undecided_row_says_so_last_and_passes(self):
        # Its cure: --duet only where the row ran by turns and two of its teams
        # fit (the fake machine has 8 processors: 1 thread does, 5 do not).
        for duet, ways, cures in (([], ["alternate"] * 2, [", or --duet", ""]),
                                  (["--duet"], ["duet", "alternate"], ["", ""])):
            with self.subTest(duet=duet):
                out, _, report, _ = self.run_compare(
                    self.law(1.0, noise=0.4), "--threads", "1,5", "--fixed-teams", "--steps",
                    "1000", "--budget", "30", "--fail-above", "5", *duet)
                rows = report["rows"]
                self.assertEqual([(r["verdict"], r["way"]) for r in rows],
                                 [("inconclusive", way) for way in ways])
                for row, cure in zip(rows, cures):
                    self.assertRegex(row["reasons"][0],
                                     r"^the 99\.\d+% interval [-+]\d+\.\d%\.\.[-+]\d+\.\d% "
                                     r"reaches past ±5%: more pairs \(--budget\)"
                                     + re.escape(cure) + "$")
                self.assertEqual(out.splitlines()[-1],
                                 "undecided: 2 of 2 row(s) inconclusive (threads 1, 5), left out "
                                 "of the geometric mean and of --fail-above")

    def test_a_terminal_sees_each_look(self):
        class Terminal(io.StringIO):
            def isatty(self):
                return True
        said = Terminal()
        plan = self.law(1.2)

        def runner_of(programs, order, seed, **options):
            return fakes.FakeInterleavedRunner(plan, programs, order, seed, **options)
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(said):
            got = compare_command.main(["--run", "base", "new", "--threads", "1",
                                        "--fixed-teams", "--steps", "1000", "--budget", "100",
                                        "--out", str(self.dir / "out")],
                                       runner_of=runner_of, machine=fakes.machine(0.5))
        self.assertEqual(got, 0)
        looks = [line for line in said.getvalue().splitlines() if " pairs, " in line]
        self.assertTrue(looks, said.getvalue())
        # After the first look: its pairs, the interval so far, and the seconds
        # left of the row's share (the fake clock's: 12 pairs of 0.4 s and
        # 0.48 s, and the warm-up pair).
        self.assertRegex(looks[0], r"^scaling-report: 1 thread\(s\): 12 pairs, "
                                   r"[-+]\d+\.\d%\.\.[-+]\d+\.\d% so far, (8[89]|9\d) s of its share "
                                   r"of the budget left$")

    def test_bad_values_are_one_line(self):
        for words, said in ((["--budget", "0"], "--budget must be more than 0 seconds: '0'"),
                            (["--budget", "x"], "--budget takes seconds, not 'x'"),
                            (["--repeat", "0"], "--repeat must be at least 1: '0'"),
                            (["--repeat", "some"],
                             "--repeat takes a count of pairs or auto, not 'some'")):
            with self.subTest(words=words):
                _, err, _, runners = self.run_compare(self.law(1.0), "--threads", "1",
                                                      "--fixed-teams", *words, status=2)
                self.assertEqual(err, f"scaling-report compare: {said}\n")
                self.assertEqual(runners, [])

    def test_random_order_is_balanced_within_each_row(self):
        _, _, report, runners = self.run_compare(
            self.law(1.2), "--threads", "1,2", "--fixed-teams", "--steps", "1000",
            "--repeat", "15", "--order", "random", "--seed", "3")
        firsts = runners[0].firsts
        self.assertEqual(len(firsts), 32)
        for row in (firsts[:16], firsts[16:]):
            self.assertEqual(row.count("base"), 8)
        self.assertNotEqual(firsts[:16], ["base", "new"] * 8)

    def test_a_duet_runs_both_at_once_on_swapped_halves(self):
        # Eight processors: 1 and 2 threads fit in a half, 8 do not.
        _, _, report, runners = self.run_compare(
            self.law(1.2), "--threads", "1,2,8", "--fixed-teams", "--steps", "1000",
            "--repeat", "4", "--duet")
        self.assertEqual([r["way"] for r in report["rows"]], ["duet", "duet", "alternate"])
        calls = runners[0].calls()
        halves = ({0, 1, 2, 3}, {4, 5, 6, 7})
        for threads in (1, 2):
            runs = [c for c in calls if c["argv"][1] == str(threads)]
            self.assertEqual(len(runs), 10)
            for k in range(0, 10, 2):
                pair = {c["side"]: set(c["cpus"]) for c in runs[k:k + 2]}
                turn = (k // 2) % 2
                self.assertEqual((pair["base"], pair["new"]), (halves[turn], halves[1 - turn]))
        self.assertTrue(all(c["cpus"] is None for c in calls if c["argv"][1] == "8"))

    def test_what_a_program_said_reaches_the_comparison(self):
        note = 'pibench: note: STEPS "2362232011" is past 2147483647 and was read as 2147483647'
        plan = self.law(1.0)
        plan["warnings"] = {"1000 1": [note]}
        out, _, report, _ = self.run_compare(plan, "--threads", "1", "--steps", "1000",
                                             "--repeat", "12")
        said = f"the runs at 1 thread(s) wrote on standard error: {note}"
        for name in ("base", "new"):
            self.assertIn(said, report[name]["warnings"])
            self.assertIn(f"{name} warned: {said}", out.splitlines())
        base = json.loads((self.dir / "out" / "base" / "scaling.json").read_text())
        self.assertEqual(base["results"][0]["notes"], [note])


if __name__ == "__main__":
    unittest.main(verbosity=2)
