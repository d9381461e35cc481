"""The reasons to doubt a sweep's figures: the trust warnings from rows alone,
and the warnings and marks of whole sweeps run in-process with FakeRunner."""

import unittest

import fakes
from fakes import WARM
from pibench_report import doubts

STEPS = 1200


class TrustWarnings(unittest.TestCase):
    """The doubts about a sweep's times, from its rows alone."""

    def warnings(self, times, loads=(None, None), steal=None):
        rows = [{"threads": 1, "short": False, "times": times, "program_warnings": []}]
        return doubts.trust_warnings(rows, "threads", loads, False, True, steal)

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
        def said(base_times, efficiency=0.9, capacity=1.0, fixed=False):
            # The same one-thread command timed again: the team's median over it.
            base = {"threads": 1, "times": base_times, "efficiency": 1.0, "speedup": 1.0,
                    "capacity_speedup": 1.0, "capacity_times": [1.0 / capacity] * 3}
            # Two threads' capacity is other processes than the team: any ratio.
            two = {"threads": 2, "times": [0.5] * 3, "efficiency": efficiency,
                   "speedup": None if efficiency is None else 2 * efficiency,
                   "capacity_speedup": 0.5, "capacity_times": [2.0] * 3}
            rows = [base, two]
            return [w.split(":")[0] for w in doubts.impossible_figures(rows, "threads", fixed)]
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
                        "capacity_efficiency": 1.0, "capacity_times": [1.0 / capacity] * 3}
                two = {"threads": 2, "times": [1.0] * 3, "weak_efficiency": efficiency}
                said = doubts.impossible_figures([base, two], "threads", False)
                self.assertEqual([w.split(":")[0] for w in said], expected)
                if efficiency > 1.05:
                    self.assertIn("2 thread(s): 106.0%, 2 times the work in less time, its "
                                  "runs 1.000 to 1.000 s", said[0])
                    self.assertEqual(two["marked"], ["weak_efficiency", "serial_fraction"])
                if capacity < 0.95:
                    self.assertEqual(base["marked"], ["runtime_overhead"])

    def test_a_capacity_runs_doubts_are_not_the_teams(self):
        row = {"threads": 1, "short": False, "times": [1.0] * 5, "program_warnings": [],
               "capacity_times": [1.0, 1.0, 1.0, 1.0, 1.5]}
        warnings = doubts.trust_warnings([row], "threads", (None, None), False, True)
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("1 thread(s), capacity: 1.500 s of a median of 1.000 s", warnings[0])
        self.assertEqual(row["doubts"], [])
        row = dict(row, times=[1.0, 1.0, 1.0, 1.0, 1.5], capacity_times=[1.0] * 5)
        doubts.trust_warnings([row], "threads", (None, None), False, True)
        self.assertEqual(row["doubts"], ["outliers (1 thread(s): 1.500 s of a median of "
                                         "1.000 s)"])


class LoadWarning(unittest.TestCase):
    def test_fires_where_libgomp_starts_taking_threads(self):
        for load, taken in ((None, None), (0.0, None), (0.89, None), (0.9, "1 thread "),
                            (1.4, "1 thread "), (1.9, "2 threads"), (7.95, "8 threads")):
            with self.subTest(load=load):
                warning = doubts.load_warning(load)
                if taken is None:
                    self.assertIsNone(warning)
                else:
                    self.assertIn(f"takes {taken}", warning)


class SweepDoubts(fakes.SweepCase):
    """The warnings of whole sweeps, under their tables, and the doubts and
    marks their rows keep."""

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
        ran = self.run_sweep("--threads", "1,2,3,4,6,16", "--steps", STEPS, "--no-capacity",
                             times=times)
        self.assertEqual(ran.status, 0, ran.stderr)
        warnings = self.document()["warnings"]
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
        self.assertEqual(ran.stdout.splitlines()[7:], [f"warning: {w}" for w in warnings])
        # Each row keeps its own doubts; the 2-thread row has none.
        kept = {r["threads"]: r["doubts"] for r in self.document()["results"]}
        self.assertEqual(kept[1], [])
        self.assertEqual(kept[2], [])
        self.assertEqual(kept[3], ["a slow first run (3 thread(s): 0.534 s against 0.334 s)"])
        self.assertEqual(kept[4], ["outliers (4 thread(s): 0.400 s of a median of 0.250 s)"])
        self.assertEqual(kept[6], ["outliers (6 thread(s): 0.163 s of a median of 0.249 s)"])
        self.assertEqual(kept[16], ["runs under 0.1 s (16 thread(s): 0.080 s)"])

    def test_a_busy_machine_and_steal_time(self):
        # The readings before and after the sweep: a 15-minute load of 2 and 15% steal.
        ran = self.run_sweep("--threads", "1,2", "--steps", STEPS, "--no-capacity",
                             "--fixed-teams", "--pibench-mpi", self.program,
                             times={f"{STEPS} 1": [WARM] + [1000] * 5,
                                    f"{STEPS} 2": [WARM] + [500] * 5},
                             load=(2.0, 2.0, 2.0), steal=0.15)
        self.assertEqual(ran.status, 0, ran.stderr)
        document = self.document()
        self.assertEqual(document["context"]["steal"], 0.15)
        self.assertEqual(document["warnings"], [
            "the 15-minute load average was 2.00 before and 2.00 after the sweep: other work "
            "shared the processors, so the times may be longer and the teams smaller than on a "
            "quiet machine",
            "the hypervisor ran other work in 15% of the processors' time during the sweep "
            "(steal time): this virtual machine shares its host's processors, so the times may "
            "be longer and more spread than on a host of its own"])
        self.assertEqual(ran.stdout.splitlines()[3:],
                         [f"warning: {w}" for w in document["warnings"]])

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
        ran = self.run_sweep("--threads", "1,2,4", "--steps", STEPS, times=times)
        self.assertEqual(ran.status, 0, ran.stderr)
        warnings = [w for w in self.document()["warnings"]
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
        lines = ran.stdout.splitlines()
        self.assertEqual(lines[1].split()[:3], ["1", "1", "1.800!"])
        # Its capacity speedup is over itself; the overhead says the ratio.
        self.assertEqual(lines[1].split()[-2:], ["1.00", "-50.0%!"])
        self.assertEqual(lines[2].split()[5:7], ["3.60!", "180.0%!"])
        self.assertEqual(lines[3].split()[5:7], ["3.60", "90.0%"])
        results = {r["threads"]: r for r in self.document()["results"]}
        self.assertEqual(results[1]["marked"], ["runtime_overhead", "median_s"])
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

    def test_full_teams_on_shared_processors_are_warned_of(self):
        # Full teams, but one and two ranks each ran 2 threads on 1 processor:
        # their speedup stands, and pibench-mpi's warning is carried under it.
        times = {f"{STEPS} 2 x1": [WARM, 3000], f"{STEPS} 2 x2": [WARM, 1500],
                 f"{STEPS} 2 x4": [WARM, 1000]}
        crowded = ("rank 0 on host fake ran 2 threads on its 1 processor (0): give each rank "
                   "as many processors as threads with mpirun --map-by slot:pe=2 --bind-to core")
        ran = self.run_sweep("--ranks", "1,2,4", "--threads", "2", "--repeat", "1",
                             "--steps", STEPS, "--pibench-mpi", self.program,
                             "--launcher", f"{self.launcher} -n {{ranks}}", times=times,
                             warnings={f"{STEPS} 2 x1": crowded, f"{STEPS} 2 x2": crowded})
        self.assertEqual(ran.status, 0, ran.stderr)
        said = ("pibench-mpi warned of its placement in 2 of 3 rows (1 rank(s), 2 rank(s)), "
                "whose times are those of threads sharing processors: "
                f"pibench-mpi: warning: {crowded}")
        document = self.document()
        self.assertEqual(document["warnings"][:1], [said])
        self.assertIn(f"warning: {said}\n", ran.stdout)
        self.assertEqual([(r["short"], r["speedup"]) for r in document["results"]],
                         [(False, 1.0), (False, 2.0), (False, 3.0)])
        self.assertEqual([doubts.PLACEMENT_DOUBT in r["doubts"] for r in document["results"]],
                         [True, True, False])


if __name__ == "__main__":
    unittest.main(verbosity=2)
