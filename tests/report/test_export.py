"""What a sweep writes beside its table: Google Benchmark's JSON, and the
plots, read back through the recorded gnuplot scripts: which points each
series draws. The sweeps run in-process with FakeRunner."""

import copy
import json
import statistics
import unittest

import fakes
from fakes import WARM

STEPS = 1200
PNG = b"\x89PNG\r\n\x1a\n"
TEAM_TIMES = {1: [4000, 4100, 3900, 4050, 3950], 2: [2000, 2100, 1900, 2000, 2000],
              4: [1250, 1000, 1300, 1250, 1200]}
# Every run of P threads 4 s / P, and each capacity process of one thread 4 s.
LAW = {"law": {"t1_ms": 4000}}


class GoogleBenchmark(fakes.SweepCase):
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

    def test_one_run_a_row_has_no_aggregates(self):
        # Google Benchmark writes mean, median, stddev and cv of repeated runs only.
        ran = self.run_sweep("--threads", "1,2", "--repeat", "1", "--no-capacity", "--steps", STEPS)
        self.assertEqual(ran.status, 0, ran.stderr)
        document = json.loads((self.out / "scaling.gbench.json").read_text())
        self.assertEqual({b["run_type"] for b in document["benchmarks"]}, {"iteration"})
        self.assertEqual(len(document["benchmarks"]), 2)

    def test_every_sweep_writes_google_benchmarks_json(self):
        launcher = ["--pibench-mpi", self.program, "--launcher", f"{self.launcher} -n {{ranks}}"]
        layout_times = {f"{STEPS} 2 x1": [WARM, 500, 600], f"{STEPS} 1 x2": [WARM, 700, 800],
                        f"{STEPS} 2": [WARM, 900, 950]}
        rank_times = {f"{STEPS} 2 x1": [WARM, 3000, 3100], f"{STEPS} 2 x4": [WARM, 1000, 1100]}
        weak_times = {f"{STEPS} 1": [WARM, 400, 410], f"{2 * STEPS} 2": [WARM, 420, 430]}
        cases = [
            (["--threads", "1,2,4", "--repeat", "5", "--no-capacity"],
             {"times": {f"{STEPS} {p}": [WARM] + t for p, t in TEAM_TIMES.items()}}, "scaling",
             {f"pibench/threads:{p}": t for p, t in TEAM_TIMES.items()}),
            # A weak sweep's rows run steps of their own.
            (["--threads", "1,2", "--weak", "--repeat", "2", "--no-capacity"],
             {"times": weak_times}, "scaling",
             {f"pibench/steps:{STEPS}/threads:1": [400, 410],
              f"pibench/steps:{2 * STEPS}/threads:2": [420, 430]}),
            (["--ranks", "4", "--threads", "2", "--repeat", "2", *launcher],
             {"times": rank_times}, "scaling",
             {"pibench-mpi/ranks:1/threads:2": [3000, 3100],
              "pibench-mpi/ranks:4/threads:2": [1000, 1100]}),
            # --fixed-teams: pibench-mpi as one rank.
            (["--threads", "1,2", "--fixed-teams", "--repeat", "2", "--no-capacity",
              "--pibench-mpi", self.program], {"times": weak_times | {
                  f"{STEPS} 2": [WARM, 200, 210]}}, "scaling",
             {"pibench-mpi/ranks:1/threads:1": [400, 410],
              "pibench-mpi/ranks:1/threads:2": [200, 210]}),
            (["--layouts", "2", "--repeat", "2", *launcher],
             {"times": layout_times, "team_cap": 1}, "layouts",
             {"pibench-mpi/ranks:1/threads:2": [500, 600],
              "pibench-mpi/ranks:2/threads:1": [700, 800], "pibench/threads:2": [900, 950]}),
        ]
        for words, plan, stem, expected in cases:
            with self.subTest(words=words):
                ran = self.run_sweep("--steps", STEPS, *words, **plan)
                self.assertEqual(ran.status, 0, ran.stderr)
                document = json.loads((self.out / f"{stem}.gbench.json").read_text())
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
                    self.assertAlmostEqual(aggregates["median"], statistics.median(times))
                    mean = sum(times) / len(times)
                    self.assertAlmostEqual(aggregates["mean"], mean)
                    # Google Benchmark's stddev is the sample's, and its cv the
                    # fraction stddev / mean, in a unit of its own.
                    spread = (sum((t - mean) ** 2 for t in times) / (len(times) - 1)) ** 0.5
                    self.assertAlmostEqual(aggregates["stddev"], spread, places=5)
                    self.assertAlmostEqual(aggregates["cv"], spread / mean)
                    self.assertEqual({(b["aggregate_name"], b["aggregate_unit"]) for b in entries
                                      if b["run_type"] == "aggregate"},
                                     {("mean", "time"), ("median", "time"), ("stddev", "time"),
                                      ("cv", "percentage")})
        # A family for each program, and each of its rows an instance of it, in order.
        self.assertEqual({(b["run_name"], b["family_index"], b["per_family_instance_index"])
                          for b in document["benchmarks"]},
                         {("pibench-mpi/ranks:1/threads:2", 0, 0),
                          ("pibench-mpi/ranks:2/threads:1", 0, 1), ("pibench/threads:2", 1, 0)})
        # A row whose team ran short says so, as Google Benchmark's label.
        for name in ("pibench-mpi/ranks:1/threads:2", "pibench/threads:2"):
            short = [b for b in document["benchmarks"] if b["run_name"] == name]
            self.assertEqual({b.get("label") for b in short}, {"short team: 1 of 2 threads ran"})
        self.assertNotIn("label", next(b for b in document["benchmarks"]
                                       if b["name"] == "pibench-mpi/ranks:2/threads:1"))

    def test_cpu_scaling_is_enabled_unless_the_governor_is_performance(self):
        from pibench_report.export import gbench
        for governor, enabled in (("performance", False), ("powersave", True),
                                  ("schedutil", True), (None, None)):
            with self.subTest(governor=governor):
                document = fakes.result(fakes.thread_rows({1: 1, 2: 1}))
                document["context"]["governor"] = governor
                context = gbench.gbench_document(document, "threads")["context"]
                self.assertEqual(context.get("cpu_scaling_enabled"), enabled)


class Plots(fakes.SweepCase):
    def test_a_short_team_is_marked_on_the_axis(self):
        ran = self.run_sweep("--steps", STEPS, "--threads", "1,2,4", "--repeat", "1",
                             team_cap=3, env=self.plotting(), **LAW)
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual((self.out / "scaling.png").read_bytes()[:8], PNG)
        # The plot marks the short row on the axis, and draws the others' speedups.
        drawn = self.drawn(points=True)
        self.assertEqual(drawn["fewer threads ran than asked: no speedup drawn"], [(4.0, 0.0)])
        self.assertEqual(drawn["measured (min to max)"], [(1.0, 1.0), (2.0, 2.0)])
        # The capacity runs are no team's: drawn at the short row too, over the
        # one-thread capacity run (each process of one thread here takes 4 s).
        self.assertEqual(drawn["capacity: independent one-thread processes"],
                         [(1.0, 1.0), (2.0, 1.0), (4.0, 1.0)])
        self.assertEqual(drawn["ideal"], [(1.0, 1.0), (2.0, 2.0), (4.0, 4.0)])

    def test_capacity_runs_are_drawn_where_the_teams_ran_short(self):
        # Under load every team of more than one thread ran one; the capacity runs,
        # independent one-thread processes, took 0.502, 0.360, 0.205 and 0.165 s. They
        # are tabled and drawn, over the one-thread capacity run; the teams' figures
        # (speedup, overhead) are not.
        capacity = {1: 502, 2: 360, 4: 205, 8: 165}
        times = {f"{STEPS} 1": [WARM, 600, WARM, capacity[1]]}
        for p in (2, 4, 8):
            times[f"{STEPS} {p}"] = [WARM, 590]
            times[f"{STEPS // p} 1"] = [WARM] * p + [capacity[p]] * p
        ran = self.run_sweep("--steps", STEPS, "--threads", "1,2,4,8", "--repeat", "1",
                             team_cap=1, times=times, env=self.plotting())
        self.assertEqual(ran.status, 0, ran.stderr)
        table = [line.split() for line in ran.stdout.splitlines()[1:5]]
        self.assertEqual([row[-3:] for row in table],
                         [["0.502", "1.00", "19.5%"]] +
                         [[f"{capacity[p] / 1000:.3f}", f"{capacity[1] / capacity[p]:.2f}",
                           "\u2014"] for p in (2, 4, 8)])
        drawn = self.drawn(points=True)
        self.assertEqual(drawn["capacity: independent one-thread processes"],
                         [(float(p), round(capacity[1] / capacity[p], 3)) for p in capacity])
        self.assertEqual(drawn["measured (min to max)"], [(1.0, 1.0)])
        self.assertEqual(drawn["fewer threads ran than asked: no speedup drawn"],
                         [(2.0, 0.0), (4.0, 0.0), (8.0, 0.0)])

    def test_short_ranks_with_dynamic(self):
        ran = self.run_sweep("--ranks", "2,4", "--threads", "2", "--repeat", "1",
                             "--steps", STEPS, "--pibench-mpi", self.program, "--launcher",
                             f"{self.launcher} -n {{ranks}}", "--dynamic", last_rank_team=1,
                             env=self.plotting(), **LAW)
        self.assertEqual(ran.status, 0, ran.stderr)
        drawn = self.drawn()
        self.assertEqual(drawn["fewer threads ran than asked: no speedup drawn"], [2.0, 4.0])
        self.assertEqual(drawn["measured (min to max)"], [1.0])
        # No capacity runs beside ranks.
        self.assertNotIn("capacity: independent one-thread processes", drawn)

    def test_weak_efficiency(self):
        times = {f"{STEPS} 1": [WARM, 400, 400], f"{2 * STEPS} 2": [WARM, 500, 500],
                 f"{4 * STEPS} 4": [WARM, 800, 800]}
        ran = self.run_sweep("--weak", "--steps", STEPS, "--threads", "1,2,4", "--repeat", "2",
                             "--no-capacity", times=times, env=self.plotting())
        self.assertEqual(ran.status, 0, ran.stderr)
        drawn = self.drawn(points=True)
        self.assertEqual(drawn["measured (min to max)"], [(1.0, 1.0), (2.0, 0.8), (4.0, 0.5)])
        self.assertEqual(drawn["ideal"], [(1.0, 1.0), (2.0, 1.0), (4.0, 1.0)])
        # Every team ran: the key lists no mark of a short one.
        self.assertEqual([t for t in drawn if t.startswith("fewer threads")], [])

    def test_layouts_bars(self):
        times = {f"{STEPS} 6 x1": [WARM, 500, 600, 700], f"{STEPS} 3 x2": [WARM, 800, 800, 850],
                 f"{STEPS} 2 x3": [WARM, 700, 750, 800], f"{STEPS} 1 x6": [WARM, 1200, 1300, 1250],
                 f"{STEPS} 6": [WARM, 1000, 1000, 1000]}
        ran = self.run_sweep("--layouts", "6", "--repeat", "3", "--steps", STEPS,
                             "--pibench-mpi", self.program, "--launcher",
                             f"{self.launcher} -n {{ranks}}", times=times, team_cap=5,
                             env=self.plotting())
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual((self.out / "layouts.png").read_bytes()[:8], PNG)
        # Bars by position: the best is 3 x 2 alone, the short ones hatched.
        drawn = self.drawn(points=True)
        self.assertEqual(drawn["median"], [(0.0, 0.6), (1.0, 0.8), (2.0, 0.75), (3.0, 1.25),
                                           (4.0, 1.0)])
        self.assertEqual(drawn["best"], [(2.0, 0.75)])
        self.assertEqual([x for x, _ in drawn["fewer threads ran than asked: not compared"]],
                         [0.0, 4.0])

    def test_the_keys_list_only_what_is_drawn(self):
        # Layouts that all ran their teams: no hatched bar in the key.
        times = {f"{STEPS} 2 x1": [WARM, 500, 600], f"{STEPS} 1 x2": [WARM, 700, 800],
                 f"{STEPS} 2": [WARM, 900, 950]}
        ran = self.run_sweep("--layouts", "2", "--repeat", "2", "--steps", STEPS,
                             "--pibench-mpi", self.program, "--launcher",
                             f"{self.launcher} -n {{ranks}}", times=times, env=self.plotting())
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual(list(self.drawn()), ["median", "best", "min to max"])
        # A history of pibench-mpi's results is titled so; its ring of the rows
        # check leaves out (here a short team) is in the key only where one is.
        base = json.loads((fakes.ROOT / "tests" / "data" / "history-base.json").read_text())
        db, paths = self.dir / "history.sqlite", []
        for k, short in ((1, False), (2, False), (3, True)):
            document = copy.deepcopy(base)
            document["context"]["date"] = f"2026-12-19T09:0{k}:00Z"
            if short:
                document["results"][2].update(team=3, short=True)
            paths.append(self.dir / f"result-{k}.json")
            paths[-1].write_text(json.dumps(document))
        env = self.plotting()
        for stored, ringed in ((paths[:2], False), (paths[2:], True)):
            with self.subTest(ringed=ringed):
                added = fakes.history(["add", "--db", db, *stored], env=env)
                self.assertEqual(added.status, 0, added.stderr)
                shown = fakes.history(["show", "4", "--db", db, "--out", self.dir / "shown"],
                                      env=env)
                self.assertEqual(shown.status, 0, shown.stderr)
                script = fakes.scripts(self.dir / "plots")[-1]
                self.assertIn('set title "pibench-mpi 2000000000 steps, threads sweep: threads 4, '
                              'median run time over time"', script)
                self.assertEqual("title 'left out by check'" in script, ringed)

    def test_without_gnuplot_still_writes_table_and_data(self):
        words = ["--steps", STEPS, "--threads", "1,2,4"]
        ran = self.run_sweep(*words, **LAW)
        self.assertEqual(ran.status, 0, ran.stderr)
        with_gnuplot = {name: (self.out / name).read_text()
                        for name in ("scaling.csv",)}
        empty = self.dir / "empty-path"
        empty.mkdir()
        self.out = self.dir / "without"
        ran = self.run_sweep(*words, env={"PATH": str(empty)}, **LAW)
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual(ran.stderr, "scaling-report: gnuplot not found, so no plot; install it "
                                     "with: apt-get install gnuplot-nox (with sudo unless root)\n")
        self.assertEqual({name: (self.out / name).read_text() for name in with_gnuplot},
                         with_gnuplot)
        self.assertTrue((self.out / "scaling.json").exists())
        self.assertFalse((self.out / "scaling.png").exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
