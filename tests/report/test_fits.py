"""The fit of Amdahl's and Gustafson's laws: over sweeps run in-process whose
times follow a law (fakes.law_times), what it finds, its interval, what it
says of a poor fit and the curve the plot draws; its interval's coverage;
and each row's serial fraction."""

import random
import statistics
import unittest

import fakes
from fakes import WARM
from pibench_report import fits

STEPS = 1200
COUNTS = [1, 2, 4, 8]


class FitsOfSweeps(fakes.SweepCase):
    def test_the_fit_recovers_the_law(self):
        # Stand-ins whose times follow a law, with the team the report counts:
        # what the fit finds, and what it says of a poor one.
        poor = (r"^fit: poor fit: the residuals grow with P \(.*\+\d+\.\d% at 8 threads, of "
                r"the fitted time\)")
        cases = (
            # law, weak, assessment, serial fraction (None: not the law's), the note
            (fakes.amdahl(0.2), False, "good", 0.2, None),
            (fakes.gustafson(0.2), True, "good", 0.2, None),
            # 10 ms a thread beyond the law: residuals that grow with P.
            (fakes.amdahl(0.2, cost=0.01), False, "poor", None,
             poor + r"\. The runs at the most threads are slower than Amdahl's law allows, "
                    r"as a cost for each thread makes them .*: a term c P added to the law "
                    r"gives c = (9\.\d|10\.\d) ms a thread; the fitted serial fraction takes in "
                    r"that cost"),
            (fakes.gustafson(0.2, cost=0.02), True, "poor", None,
             poor + r"\. The runs at the most threads are slower than Gustafson's law allows"),
            # Perfect weak scaling: the times do not change, so R² has nothing to explain.
            (fakes.gustafson(0.0), True, "flat", 0.0,
             r"^fit: R² 0\.\d+ is below 0\.9, as the times hardly change with P: the fitted "
             r"law moves them by \d\.\d% over the sweep, and the runs scatter by \d\.\d%"))
        plotting = self.plotting()
        for law, weak, assessment, fraction, note in cases:
            with self.subTest(law=[round(law(p), 3) for p in COUNTS], weak=weak):
                ran = self.run_sweep("--steps", STEPS, "--threads", "2,4,8", "--no-capacity",
                                     *(["--weak"] if weak else []),
                                     times=fakes.law_times(law, COUNTS, weak, STEPS),
                                     env=plotting)
                self.assertEqual(ran.status, 0, ran.stderr)
                document = self.document()
                fit = document["fit"]
                rows = document["results"]
                self.assertEqual([r["team"] for r in rows], COUNTS)
                self.assertEqual((fit["model"], fit["assessment"], fit["runs"], fit["counts"]),
                                 ("gustafson" if weak else "amdahl", assessment, 20, COUNTS))
                low, high = fit["ci"]
                self.assertLess(low, fit["serial_fraction"])
                self.assertLess(fit["serial_fraction"], high)
                if fraction is not None:
                    self.assertAlmostEqual(fit["serial_fraction"], fraction, delta=0.03)
                    self.assertLess(low, fraction)
                    self.assertLess(fraction, high)
                    self.assertAlmostEqual(fit["t1_s"], fakes.T1_S, delta=0.02)
                    self.assertGreater(fit["r2"], 0.9 if assessment == "good" else -1)
                    self.assertIsNone(rows[0]["serial_fraction"])
                    for r in rows[1:]:
                        self.assertAlmostEqual(r["serial_fraction"], fraction, delta=0.05)
                else:
                    # The cost pushes the fitted fraction past the law's.
                    self.assertGreater(low, 0.25)
                symbol = "s" if weak else "f"
                amdahl_law, gustafson_law = "T(P) = T1 (f + (1 - f)/P)", "P T1/T(P) = s + (1 - s) P"
                self.assertEqual(ran.fit_lines[0],
                                 f"fit: {'Gustafson' if weak else 'Amdahl'}'s law, "
                                 f"{gustafson_law if weak else amdahl_law}"
                                 f", over 20 full-team runs at 1, 2, 4, 8 threads: serial "
                                 f"fraction {symbol} = {fit['serial_fraction']:.3f} (95% CI "
                                 f"{low:.3f} to {high:.3f}), T1 = {fit['t1_s']:.3f} s, "
                                 f"R² = {fit['r2']:.3f}")
                if note is None:
                    self.assertEqual(len(ran.fit_lines), 1, ran.fit_lines)
                    self.assertIsNone(fit["note"])
                else:
                    self.assertEqual(len(ran.fit_lines), 2, ran.fit_lines)
                    self.assertRegex(ran.fit_lines[1], note)
                    self.assertEqual(ran.fit_lines[1], f"fit: {fit['note']}")
                # Each row's serial fraction in the table, after the efficiency.
                table = ran.stdout.splitlines()[1:5]
                self.assertEqual([line.split()[7] for line in table],
                                 ["\u2014"] + [f"{r['serial_fraction']:.3f}" for r in rows[1:]])
                # The plot draws the fitted law from one thread on, over the same
                # one-thread median as the points: T(1)/T(P) with the law's T(P),
                # T1 (f + (1 - f)/P) or, as P T1/T(P) = s + (1 - s) P has it,
                # T1 P / (s + (1 - s) P). A poor fit says so, as the text does.
                curves = self.drawn(points=True)
                name = next(t for t in curves if t.startswith(("Amdahl fit", "Gustafson fit")))
                self.assertEqual(name, f"{'Gustafson' if weak else 'Amdahl'} fit, {symbol} = "
                                       f"{fit['serial_fraction']:.3f} (95% CI {low:.3f} to "
                                       f"{high:.3f}){': poor fit' * (assessment == 'poor')}")
                # Why, under the title; nothing there where the fit is not poor.
                title = next(line for line in fakes.scripts(self.dir / "plots")[-1].splitlines()
                             if line.startswith("set title "))
                why = ((f"R² {fit['r2']:.3f}; " if fit["r2"] < 0.9 else "")
                       + "residuals grow with P")
                self.assertEqual(title.endswith(f'\\npoor fit ({why})"'), assessment == "poor",
                                 title)
                f_, t1, base = fit["serial_fraction"], fit["t1_s"], rows[0]["median_s"]

                def law_time(p):
                    return t1 * p / (f_ + (1 - f_) * p) if weak else t1 * (f_ + (1 - f_) / p)
                for x, y in curves[name]:
                    self.assertGreaterEqual(x, 1)
                    self.assertAlmostEqual(y, base / law_time(x), places=3)
                self.assertGreater(len(curves[name]), 10)
                if assessment == "good":
                    # Where the law fits, the curve runs through the points.
                    measured = dict(curves["measured (min to max)"])
                    at = dict(curves[name])
                    for p in COUNTS:
                        near = min(at, key=lambda x: abs(x - p))
                        self.assertAlmostEqual(at[near], measured[p], delta=0.05 * measured[p])

    def test_the_sweeps_load_reaches_the_fit(self):
        # A sweep at a 15-minute load of twice this machine's processors: its fit's
        # note names the load it recorded, before any cost of a thread; at none, not.
        ran = self.run_sweep("--steps", STEPS, "--threads", "2,4,8", "--no-capacity",
                             "--fixed-teams", "--pibench-mpi", self.program,
                             times=fakes.law_times(fakes.amdahl(0.2, cost=0.01), COUNTS, False,
                                                   STEPS), load=0)
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertIsNone(self.document()["fit"]["busy"])
        processors = self.document()["context"]["processor"]["online"]
        ran = self.run_sweep("--steps", STEPS, "--threads", "2,4,8", "--no-capacity",
                             "--fixed-teams", "--pibench-mpi", self.program,
                             times=fakes.law_times(fakes.amdahl(0.2, cost=0.01), COUNTS, False,
                                                   STEPS), load=2 * processors,
                             env=self.plotting())
        self.assertEqual(ran.status, 0, ran.stderr)
        fit = self.document()["fit"]
        self.assertEqual(fit["busy"], f"15-minute load {2 * processors:.2f} and "
                                      f"{2 * processors:.2f} on {processors} processors")
        self.assertIn("poor fit: the residuals grow with P", ran.fit_lines[1])
        self.assertIn(f". The machine was busy ({fit['busy']}), which may explain it: other "
                      "work", ran.fit_lines[1])
        self.assertLess(ran.fit_lines[1].index("The machine was busy"),
                        ran.fit_lines[1].index("a cost for each thread"))
        # The plot says it too: poor in the fitted law's key, why and the load under
        # its title.
        low, high = fit["ci"]
        self.assertIn(f"Amdahl fit, f = {fit['serial_fraction']:.3f} (95% CI {low:.3f} to "
                      f"{high:.3f}): poor fit", self.drawn())
        script = fakes.scripts(self.dir / "plots")[-1]
        self.assertIn(f'\\npoor fit (residuals grow with P)\\nthe machine was busy: '
                      f'{fit["busy"]}"\n', script)

    def test_short_rows_stay_out_of_the_fit(self):
        # The 8-thread row ran 6 threads: its runs, far off the law, are not fitted.
        times = fakes.law_times(fakes.amdahl(0.2), COUNTS, False, STEPS)
        times[f"{STEPS} 8"] = [WARM] + [900] * 5
        ran = self.run_sweep("--steps", STEPS, "--threads", "2,4,8", "--no-capacity",
                             times=times, key_caps={f"{STEPS} 8": 6})
        self.assertEqual(ran.status, 0, ran.stderr)
        fit = self.document()["fit"]
        self.assertEqual((fit["runs"], fit["counts"], fit["assessment"]), (15, [1, 2, 4], "good"))
        self.assertAlmostEqual(fit["serial_fraction"], 0.2, delta=0.03)
        # Too few full rows for a fit: it says so, and the JSON has none.
        ran = self.run_sweep("--steps", STEPS, "--threads", "2", "--no-capacity",
                             "--repeat", "1", times=times, key_caps={f"{STEPS} 2": 1})
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertIsNone(self.document()["fit"])
        self.assertEqual(ran.fit_lines, [
            "no fit: it needs full-team runs at two counts of threads or more, three runs in "
            "all (here 1 run(s) at 1 count(s))"])


def costly_rows():
    """A sweep's rows whose times take 10 ms a thread beyond Amdahl's law."""
    times = fakes.law_times(fakes.amdahl(0.2, cost=0.01), COUNTS, False, STEPS)
    rows = [{"threads": p, "short": False,
             "times": [ms / 1000 for ms in times[f"{STEPS} {p}"][1:]]} for p in COUNTS]
    for row in rows:
        row["median_s"] = statistics.median(row["times"])
    return rows


class Fits(unittest.TestCase):
    def test_the_interval_holds_the_law_95_times_in_100(self):
        # 400 sweeps of 1, 2, 4 and 8 threads, five runs each, 3% normal scatter, the
        # same every time: an interval too narrow or too wide misses the 95%. And
        # the fewest runs a fit takes, one at each of three counts, where Student's
        # t of one degree of freedom (12.7) is three times that of two.
        for counts, runs in ((COUNTS, 5), ((1, 2, 8), 1)):
            for model, law in (("amdahl", fakes.amdahl(0.2)),
                               ("gustafson", fakes.gustafson(0.2))):
                held = 0
                for seed in range(400):
                    spread = random.Random(seed)
                    points = [(p, law(p) * (1 + spread.gauss(0, 0.03))) for p in counts
                              for _ in range(runs)]
                    low, high = fits.fit(points, model)[0]["ci"]
                    held += low <= 0.2 <= high
                with self.subTest(counts=counts, runs=runs, model=model):
                    self.assertGreaterEqual(held / 400, 0.92)
                    self.assertLessEqual(held / 400, 0.98)

    def test_the_intervals_width_by_hand(self):
        # Two runs at 1 and at 2 threads, 1 s and 0.6 s each give or take d:
        # T = a + b/P through the means, a = 0.2, b = 0.8, f = 0.2, residuals
        # +-d. Over x = 1/P (mean 0.75, Sxx 0.25) and s² = 4 d² / (4 - 2):
        # var a = s² (1/4 + 0.75²/Sxx) = 5 d², var b = s² / Sxx = 8 d²,
        # cov = -0.75 s² / Sxx = -6 d²; by the delta method var f =
        # (b² var a - 2 a b cov + a² var b) / (a + b)^4 = 5.44 d². The half
        # width is Student's t of 2 degrees of freedom, 4.303, times its root.
        d = 0.01
        fit = fits.fit([(1, 1 + d), (1, 1 - d), (2, 0.6 + d), (2, 0.6 - d)], "amdahl")[0]
        self.assertAlmostEqual(fit["serial_fraction"], 0.2)
        low, high = fit["ci"]
        self.assertAlmostEqual((high - low) / 2 / (5.44 ** 0.5 * d), 4.303, places=3)

    def test_a_trend_is_one_at_5_per_cent_two_sided(self):
        # 10 ms a thread beyond Amdahl's law, runs within 0.1% of one another:
        # the residuals' slope over P has t = 2.01 with three runs a count (10
        # degrees of freedom: 2.228 at 5% two-sided, 1.812 at 10%), no trend;
        # with four, 2.38 (14: 2.145 and 1.761), a trend. The rise, 11% of the
        # fitted time at 8 threads, is past the 5% a trend needs either way.
        law = fakes.amdahl(0.2, cost=0.01)
        for runs, bounds, assessment, trend in ((3, (1.812, 2.228), "good", None),
                                                (4, (2.145, 2.4), "poor", "grow")):
            with self.subTest(runs=runs):
                points = [(p, law(p) * (1 + 0.001 * (k % 3 - 1))) for p in COUNTS
                          for k in range(runs)]
                fit = fits.fit(points, "amdahl")[0]
                f, t1 = fit["serial_fraction"], fit["t1_s"]
                t = fits.trend(points, lambda p: t1 * (f + (1 - f) / p))[1]
                self.assertTrue(bounds[0] < t < bounds[1], t)
                self.assertGreater(fit["r2"], 0.9)
                self.assertEqual((fit["assessment"], fit["residual_trend"]), (assessment, trend))

    def test_whose_cost_the_capacity_runs_say(self):
        # 10 ms a thread beyond Amdahl's law; the capacity processes at 8 threads take as
        # long as the team (the processors are slow) or the law's time (the team is).
        rows = costly_rows()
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

    def test_a_busy_machine_is_named_first(self):
        # The same 10 ms a thread beyond Amdahl's law, capacity runs faster than the
        # team: on a quiet machine a cost of the team's; at a 15-minute load near or
        # above the processors, or with steal time, the load is named first, and the
        # capacity runs no longer say whose cost it is.
        rows = costly_rows()
        rows[-1]["capacity_s"] = 0.12
        team = f"{rows[-1]['median_s']:.3f}"
        cost = (r"If the load is not the cause: the runs at the most threads are slower than "
                r"Amdahl's law allows, as a cost for each thread makes them .*: a term c P "
                r"added to the law gives c = (9\.\d|10\.\d) ms a thread")
        quiet = (r"^poor fit: the residuals grow with P \(.*\)\. The runs at the most threads "
                 r"are slower .* The capacity runs, independent one-thread processes, took "
                 rf"0\.120 s at 8 threads against the team's {team} s: the cost is the team's "
                 r"own, not the processors'\.$")
        busy = (r"^poor fit: the residuals grow with P \(.*\)\. The machine was busy \({}\), "
                r"which may explain it: other work took processors from the runs, most from those "
                r"of the most threads, and the fitted serial fraction measures the load as much "
                r"as the program: run again on a quieter machine\. " + cost + r".* The capacity "
                rf"runs, independent one-thread processes, took 0\.120 s at 8 threads against "
                rf"the team's {team} s: under this load the team lost more than they did, as a "
                r"team that waits for its slowest thread does; on a quiet machine they would "
                r"say whose cost it is\.$")
        load = "15-minute load {} on 15 processors"
        cases = (
            # loads, processors, steal: what the note begins with
            ((0.5, 0.6), 15, 0.0, quiet),
            ((None, None), 15, None, quiet),
            # Under three quarters of the processors: not busy enough.
            ((11.0, 11.2), 15, 0.01, quiet),
            ((33.0, 31.2), 15, 0.0, busy.format(load.format(r"33\.00 and 31\.20"))),
            ((11.0, 11.3), 15, 0.0, busy.format(load.format(r"11\.00 and 11\.30"))),
            ((0.5, 0.6), 15, 0.08,
             busy.format(r"steal time 8%")),
            ((33.0, 31.2), 15, 0.08,
             busy.format(load.format(r"33\.00 and 31\.20") + r"; steal time 8%")))
        for loads, processors, steal, note in cases:
            with self.subTest(loads=loads, steal=steal):
                fit = fits.fit_rows(rows, "threads", False, "threads", loads, processors,
                                    steal)[0]
                self.assertEqual((fit["assessment"], fit["residual_trend"]), ("poor", "grow"))
                self.assertRegex(fit["note"], note)
                self.assertEqual(fit["busy"] is not None, note is not quiet)

    def test_each_rows_serial_fraction(self):
        # Amdahl's law with f = 0.2 at 4 threads: speedup 1 / (0.2 + 0.8 / 4) = 2.5.
        self.assertAlmostEqual(fits.karp_flatt(4, 2.5), 0.2)
        # Gustafson's with s = 0.2 at 4: scaled speedup 3.4, weak efficiency 0.85.
        self.assertAlmostEqual(fits.gustafson_fraction(4, 0.85), 0.2)
        for count, ratio in ((1, 1.0), (4, None)):
            self.assertIsNone(fits.karp_flatt(count, ratio))
            self.assertIsNone(fits.gustafson_fraction(count, ratio))


if __name__ == "__main__":
    unittest.main(verbosity=2)
