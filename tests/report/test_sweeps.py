"""The sweeps, in-process: commands.sweep.main with a FakeRunner whose times,
teams and warnings a plan sets, on a machine whose readings fakes.machine
gives. Tables, CSV, JSON, short teams, weak sweeps, ranks, layouts, fixed
teams, runs too short to time, errors, bad arguments and the context."""

import json
import math
import os
import unittest

import fakes
from fakes import WARM
from pibench_report.runner import ProcessRunner

STEPS = 1200
# Team runs: a warm-up, then five timed runs per thread count.
TEAM_TIMES = {1: [4000, 4100, 3900, 4050, 3950], 2: [2000, 2100, 1900, 2000, 2000],
              4: [1250, 1000, 1300, 1250, 1200]}
# Capacity runs: per thread count P, five rounds of P processes of
# ceil(STEPS / P) steps; the slowest of each round counts.
CAPACITY_ROUNDS = {1: [[4100], [4120], [4080], [4100], [4110]],
                   2: [[1900, 2010], [2000, 1950], [1990, 2030], [2100, 1800], [2020, 2000]],
                   4: [[900, 1000, 950, 1010], [1000, 990, 980, 970], [1020, 1000, 1000, 990],
                       [990, 1040, 1000, 1000], [1000, 1000, 1005, 995]]}
# What the sweep of 1, 2 and 4 threads must give: medians in seconds.
TEAM_MEDIANS = {1: 4.0, 2: 2.0, 4: 1.25}
CAPACITY_MEDIANS = {1: 4.1, 2: 2.02, 4: 1.01}
CSV = (
    "threads,team,median_s,min_s,max_s,speedup,efficiency,capacity_s,capacity_speedup,"
    "runtime_overhead,bound_s,of_bound\n"
    "1,1,4.000,3.900,4.100,1.000,1.000,4.100,1.000,-0.024,,\n"
    "2,2,2.000,1.900,2.100,2.000,1.000,2.020,2.030,-0.010,,\n"
    "4,4,1.250,1.000,1.300,3.200,0.800,1.010,4.059,0.238,,\n"
)
KEEPALIVE = {"OMPI_MCA_oob_tcp_keepalive_time": "5", "OMPI_MCA_oob_tcp_keepalive_intvl": "2",
             "OMPI_MCA_oob_tcp_keepalive_probes": "3"}
# Three ranks rows of two threads: 1, 2 and 4 ranks.
RANK_TIMES = {f"{STEPS} 2 x1": [WARM, 3000], f"{STEPS} 2 x2": [WARM, 1500],
              f"{STEPS} 2 x4": [WARM, 1000]}


def fake_times():
    """The team runs, then the capacity rounds of each count, in the order
    they run: the one-thread capacity run is the team's command again."""
    times = {f"{STEPS} {p}": [WARM] + t for p, t in TEAM_TIMES.items()}
    for p, rounds in CAPACITY_ROUNDS.items():
        key = f"{-(-STEPS // p)} 1"
        times[key] = times.get(key, []) + [WARM] * p + [ms for r in rounds for ms in r]
    return times


class Sweeps(fakes.SweepCase):
    def run_sweep(self, *words, **options):
        options.setdefault("times", fake_times())
        return super().run_sweep(*words, **options)

    def ranks(self, *words, **options):
        """A rank sweep of pibench-mpi through the launcher."""
        return self.run_sweep("--pibench-mpi", self.program, "--launcher",
                              f"{self.launcher} -n {{ranks}}", *words, **options)

    def test_each_row_against_the_dividers_bound(self):
        # The probe built with the program, beside it, says 0.25 ns a term. At
        # 1200 steps: 0.3 us on one thread; on two, half; at four threads of
        # which three ran, a third: the processors the team used (no more than
        # the sweep may use).
        probe = self.dir / "pibench-divider-probe"
        probe.write_text("#!/bin/sh\n")
        probe.chmod(0o755)
        times = {f"{STEPS} {p}": [WARM] + t for p, t in TEAM_TIMES.items()}
        ran = self.run_sweep("--steps", STEPS, "--threads", "1,2,4", "--no-capacity",
                             times=times, key_caps={f"{STEPS} 4": 3},
                             divider="divider: 0.250 ns a term (AVX2, 4 lanes)")
        self.assertEqual(ran.status, 0, ran.stderr)
        document = self.document()
        divider = document["context"]["divider"]
        self.assertEqual({k: divider[k] for k in ("ns_per_term", "divider")},
                         {"ns_per_term": 0.25, "divider": "AVX2, 4 lanes"})
        # Pinned in turn to three processors the sweep may use, spread over
        # them, the last first; the fastest is kept (here all alike: the last).
        cpus = sorted(os.sched_getaffinity(0))
        tried = [p["cpus"] for p in ran.runner.record.read("probes")]
        self.assertEqual(tried, [[c] for c in sorted({cpus[(len(cpus) - 1) * k // 2]
                                                      for k in range(3)}, reverse=True)])
        self.assertEqual(divider["processor"], cpus[-1])
        bounds = [(r["threads"], r["bound_s"], r["of_bound"]) for r in document["results"]]
        teams_used = [min(k, len(cpus)) for k in (1, 2, 3)]
        for (threads, bound, of_bound), used in zip(bounds, teams_used):
            self.assertAlmostEqual(bound, STEPS * 0.25e-9 / used)
            self.assertAlmostEqual(of_bound, bound / TEAM_MEDIANS[threads])
        csv_rows = self.rows()
        self.assertEqual([r["bound_s"] for r in csv_rows], ["0.000"] * 3)
        lines = ran.stdout.splitlines()
        self.assertEqual(lines[0].split()[-4:], ["bound", "s", "of", "bound"])
        self.assertEqual(lines[1].split()[-1], f"{STEPS * 0.25e-9 / 4.0:.1%}")
        self.assertIn("bound: the divider's 0.250 ns a term (AVX2, 4 lanes, on processor "
                      f"{divider['processor']}) times each row's steps, over the processors its "
                      "team used", lines)
        # Without a probe that answers: no bound, and the table as it was.
        probe.unlink()
        ran = self.run_sweep("--steps", STEPS, "--threads", "1,2", "--no-capacity",
                             times=times, divider="divider: 0.250 ns a term (AVX2, 4 lanes)")
        if fakes.bound.probe_of(self.program) is None:
            self.assertIsNone(self.document()["context"]["divider"])
            self.assertNotIn("bound", ran.stdout)

    def test_a_row_faster_than_its_bound_is_the_probes_fault(self):
        probe = self.dir / "pibench-divider-probe"
        probe.write_text("#!/bin/sh\n")
        probe.chmod(0o755)
        steps = 10**9
        ran = self.run_sweep("--steps", steps, "--threads", "1", "--no-capacity",
                             "--fixed-teams", "--pibench-mpi", self.program,
                             times={f"{steps} 1": [WARM, 300, 300, 300, 300, 300]},
                             divider="divider: 0.350 ns a term (AVX2, 4 lanes)")
        self.assertEqual(ran.status, 0, ran.stderr)
        row = self.document()["results"][0]
        self.assertAlmostEqual(row["of_bound"], 0.35 / 0.3)
        self.assertEqual(row["marked"], ["of_bound"])
        self.assertIn("warning: faster than the divider's bound (1 thread(s): 116.7% of it): the "
                      "probe, on processors other work shared, measured the divider slower than "
                      "it is, marked !", ran.stdout.splitlines())
        self.assertEqual(ran.stdout.splitlines()[1].split()[-1], "116.7%!")

    def test_where_the_time_went_against_the_bound(self):
        from pibench_report import bound
        rows = [{"threads": 1, "short": False, "median_s": 1.0, "bound_s": 0.9,
                 "of_bound": 0.9, "capacity_s": 1.0},
                {"threads": 8, "short": False, "median_s": 0.25, "bound_s": 0.1125,
                 "of_bound": 0.45, "capacity_s": 0.2}]
        self.assertEqual(bound.where_the_time_went(rows, "threads"),
                         "bound: at 8 thread(s) the team took 2.22 times its bound (0.113 s); the "
                         "capacity runs took 1.78 times it, the machine's share (processors "
                         "shared with other work, a clock that falls as more run), and the team "
                         "+25.0% beyond them, its runtime's.")
        rows[1]["of_bound"] = 0.85
        self.assertIsNone(bound.where_the_time_went(rows, "threads"))

    def test_table_csv_and_json(self):
        # Run from the folder that holds everything: no path of it may be recorded.
        ran = self.run_sweep("--steps", STEPS, "--threads", "1,2,4", "--repeat", "5",
                             cwd=self.dir)
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual((self.out / "scaling.csv").read_text(), CSV)
        lines = ran.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["threads", "team", "median", "s", "min", "s", "max",
                                            "s", "speedup", "efficiency", "serial", "f",
                                            "capacity", "s", "capacity", "x", "overhead"])
        # Karp-Flatt at 4 threads: (1/3.2 - 1/4) / (1 - 1/4).
        self.assertEqual(lines[3].split(), ["4", "4", "1.250", "1.000", "1.300", "3.20", "80.0%",
                                            "0.083", "1.010", "4.06", "23.8%"])
        self.assertEqual(len(lines), 4, ran.stdout)  # no short team, no warning

        document = self.document()
        self.assertEqual(document["steps"], STEPS)
        self.assertEqual(document["repeat"], 5)
        self.assertEqual(document["program"], "pibench")
        self.assertEqual(document["sweep"], "threads")
        self.assertEqual(document["mode"], "strong")
        self.assertEqual([r["steps"] for r in document["results"]], [STEPS] * 3)
        self.assertEqual(document["fit"]["model"], "amdahl")
        self.assertEqual(document["warnings"], [])
        for name in ("scaling.json", "scaling.csv"):
            self.assertNotIn(str(self.dir), (self.out / name).read_text())
            self.assertNotIn(str(self.dir.resolve()), (self.out / name).read_text())
        # The tool by its name alone, the paths as given relative to the folder.
        self.assertEqual(document["command"].split(),
                         ["scaling-report", "--pibench", "pibench", "--out", "out", "--steps",
                          str(STEPS), "--threads", "1,2,4", "--repeat", "5"])
        self.assertTrue(document["capacity"])
        self.assertGreaterEqual(document["processor"]["count"], 1)
        self.assertTrue(document["processor"]["model"])
        self.assertEqual(document["load_15min"], {"before": 0.0, "after": 0.0})
        self.assertEqual(document["omp_environment"], {})
        results = document["results"]
        self.assertEqual([r["threads"] for r in results], [1, 2, 4])
        for r in results:
            p = r["threads"]
            self.assertEqual(r["times"], [ms / 1000 for ms in TEAM_TIMES[p]])
            self.assertEqual(r["capacity_times"], [max(rd) / 1000 for rd in CAPACITY_ROUNDS[p]])
            self.assertAlmostEqual(r["median_s"], TEAM_MEDIANS[p])
            self.assertAlmostEqual(r["capacity_s"], CAPACITY_MEDIANS[p])
            self.assertAlmostEqual(r["capacity_speedup"],
                                   CAPACITY_MEDIANS[1] / CAPACITY_MEDIANS[p])
            self.assertAlmostEqual(r["runtime_overhead"],
                                   TEAM_MEDIANS[p] / CAPACITY_MEDIANS[p] - 1.0)
            self.assertIs(r["short"], False)
        # Off a terminal, no progress: a log holds what the sweep found.
        self.assertNotRegex(ran.stderr, r"run \d+ of \d+")

    def test_weak_rows_run_the_steps_times_their_threads(self):
        law = fakes.gustafson(0.2)
        times = fakes.law_times(law, [1, 2, 4], True, STEPS)
        # Capacity: rounds of P processes of STEPS steps each, after the one-thread team
        # runs, warm-ups included: (1 + 2 + 4) x 6 of them.
        times[f"{STEPS} 1"] += [round(law(1) * 1000)] * 42
        ran = self.run_sweep("--weak", "--steps", STEPS, "--threads", "1,2,4", times=times)
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual(sorted({tuple(c["argv"]) for c in ran.calls}),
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
            # Over the one-thread capacity run, which is no team's.
            self.assertAlmostEqual(r["capacity_efficiency"], rows[0]["capacity_s"] / r["capacity_s"])
        csv_rows = self.rows()
        self.assertEqual(list(csv_rows[0]), ["threads", "steps", "team", "median_s", "min_s",
                                             "max_s", "weak_efficiency", "capacity_s",
                                             "capacity_efficiency", "runtime_overhead", "bound_s",
                                             "of_bound"])
        self.assertEqual([(r["steps"], r["weak_efficiency"]) for r in csv_rows],
                         [(str(STEPS * p), f"{medians[0] / m:.3f}")
                          for p, m in zip((1, 2, 4), medians)])
        lines = ran.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["threads", "steps", "team", "median", "s", "min", "s",
                                            "max", "s", "weak", "eff", "serial", "f", "capacity",
                                            "s", "capacity", "eff", "overhead"])
        self.assertEqual(lines[3].split()[:3] + [lines[3].split()[6]],
                         ["4", str(4 * STEPS), "4", f"{medians[0] / medians[2]:.1%}"])
        self.assertEqual(ran.fit_lines[0].split(":")[1].strip(),
                         "Gustafson's law, P T1/T(P) = s + (1 - s) P, over 15 full-team runs at "
                         "1, 2, 4 threads")

    def test_weak_ranks(self):
        times = {f"{STEPS * r} 2 x{r}": [WARM, ms] for r, ms in ((1, 1000), (2, 1100), (4, 1250))}
        ran = self.ranks("--weak", "--ranks", "2,4", "--threads", "2", "--repeat", "1",
                         "--steps", STEPS, times=times)
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual([" ".join(launch["words"]) for launch in ran.launches],
                         [f"-n {r} {self.program} {STEPS * r} 2" for r in (1, 1, 2, 2, 4, 4)])
        self.assertEqual((self.out / "scaling.csv").read_text(),
                         "ranks,threads,steps,team,median_s,min_s,max_s,weak_efficiency,bound_s,of_bound\n"
                         f"1,2,{STEPS},2,1.000,1.000,1.000,1.000,,\n"
                         f"2,2,{2 * STEPS},2,1.100,1.100,1.100,0.909,,\n"
                         f"4,2,{4 * STEPS},2,1.250,1.250,1.250,0.800,,\n")
        document = self.document()
        self.assertEqual(document["mode"], "weak")
        # Gustafson's per row: P (1 - E) / (P - 1), at 4 ranks 4 * 0.2 / 3.
        self.assertAlmostEqual(document["results"][2]["serial_fraction"], 4 * 0.2 / 3)
        self.assertEqual(document["fit"]["model"], "gustafson")
        self.assertTrue(ran.fit_lines[0].endswith(f"R² = {document['fit']['r2']:.3f}"),
                        ran.fit_lines)
        self.assertIn("over 3 full-team runs at 1, 2, 4 ranks", ran.fit_lines[0])

    def test_weak_steps_fit_the_largest_row(self):
        # pibench counts its steps in 32 bits: 4 threads of 536870912 steps would not fit.
        most = 2147483647 // 4
        ran = self.run_sweep("--weak", "--threads", "1,4", "--steps", most + 1)
        self.assertEqual(ran.status, 2)
        self.assertEqual(ran.calls, [])
        self.assertIn(f"--weak: the largest row, 4 threads, would run 4 x {most + 1} = "
                      f"{4 * (most + 1)} steps, and pibench takes at most 2147483647: --steps "
                      f"{most} is the most that fits, or --fixed-teams runs the teams as "
                      "pibench-mpi, one rank, whose step counts are 64-bit", ran.stderr)
        # Without --steps, the most that fits, which two one-thread runs show to last
        # long enough (1 s each here); pibench-mpi as one rank takes more, as many as
        # a strong run, and --steps is as given.
        for words, steps, probes in ((["--threads", "1,4"], most, 2),
                                     (["--threads", "1,4", "--fixed-teams", "--pibench-mpi",
                                       self.program], 2147483647, 0),
                                     (["--threads", "1,4", "--steps", most], most, 0)):
            with self.subTest(words=words):
                ran = self.run_sweep("--weak", "--no-capacity", "--repeat", "1", *words)
                self.assertEqual(ran.status, 0, ran.stderr)
                self.assertEqual([c["argv"] for c in ran.calls],
                                 [[str(steps), "1"]] * (2 + probes) + [[str(4 * steps), "4"]] * 2)
                self.assertEqual(self.document()["steps"], steps)

    def test_weak_default_steps_that_run_too_briefly_stop_before_the_sweep(self):
        # 15 threads fit 143165576 steps each in pibench's 32 bits; one thread runs them
        # in 0.059 s at best (the first run slower): under 0.2 s. 0.2 / 0.059 times
        # the steps would do, which rows of up to 4 threads fit.
        most = 2147483647 // 15
        needed = math.ceil(most * 0.2 / 0.059)
        for runs, status in (([80, 59], 3), ([59, 300], 3), ([250, 200], 0)):
            with self.subTest(runs=runs):
                ran = self.run_sweep("--weak", "--threads", "1,2,4,8,15", "--no-capacity",
                                     "--repeat", "1", times={f"{most} 1": runs + [WARM, 400]})
                self.assertEqual(ran.status, status, ran.stderr)
                if status == 0:
                    # 0.2 s is enough: the sweep runs, its one-thread row after the two.
                    self.assertEqual(ran.calls[2]["argv"], [str(most), "1"])
                    self.assertEqual(self.document()["steps"], most)
                    continue
                self.assertEqual([c["argv"] for c in ran.calls], [[str(most), "1"]] * 2)
                self.assertEqual(ran.stdout, "")
                self.assertFalse((self.out / "scaling.json").exists())
                self.assertEqual(ran.stderr, (
                    f"scaling-report: --weak: 15 threads of {most} steps each are the most that "
                    f"pibench's 2147483647 steps hold, and one thread ran {most} in 0.059 s here, "
                    f"under the 0.2 s a run needs to be timed well; about {needed} a thread "
                    "would last that long: --fixed-teams runs the teams as pibench-mpi, whose "
                    "step counts are 64-bit, --threads up to 4 fits them, or --steps "
                    f"{most} runs the sweep as it is\n"))

    def test_a_short_team_gives_no_figure(self):
        ran = self.run_sweep("--steps", STEPS, "--threads", "1,2,4", "--repeat", "1",
                             team_cap=3)
        self.assertEqual(ran.status, 0, ran.stderr)
        rows = self.rows()
        self.assertEqual([r["team"] for r in rows], ["1", "2", "3"])
        # The 4-thread row keeps what was measured, and nothing derived from its team;
        # its capacity runs are no team's: their speedup over the one-thread capacity
        # run stands.
        one = float(rows[0]["capacity_s"])
        self.assertEqual(list(rows[2].values()), ["4", "3", "1.250", "1.250", "1.250", "", "",
                                                  "1.010", f"{one / 1.01:.3f}", "", "", ""])
        self.assertEqual(rows[1]["speedup"], "2.000")
        lines = ran.stdout.splitlines()
        self.assertEqual(lines[3].split(), ["4", "3*", "1.250", "1.250", "1.250", "\u2014",
                                            "\u2014", "\u2014", "1.010", f"{one / 1.01:.2f}",
                                            "\u2014"])
        short = ("1 of 3 rows ran short (fewer threads ran than asked), so no speedup, "
                 "efficiency, serial fraction or overhead is drawn from them, and the fit "
                 "leaves their runs out. Why: the OpenMP runtime's dynamic adjustment grants "
                 "fewer threads on a busy machine. --fixed-teams runs the teams asked.")
        self.assertEqual(lines[4:], [f"* {short}"])
        document = self.document()
        self.assertEqual(document["warnings"], [short])
        four = document["results"][2]
        self.assertEqual([four[k] for k in ("short", "team", "speedup", "efficiency",
                                            "serial_fraction", "capacity_s",
                                            "capacity_speedup", "runtime_overhead")],
                         [True, 3, None, None, None, 1.01, one / 1.01, None])
        self.assertEqual([r["short"] for r in document["results"]], [False, False, True])

    def test_the_15_minute_load_is_the_third_average(self):
        # The three averages apart, as on a machine whose load is falling: the
        # 15-minute one is what libgomp takes off the teams, before and after.
        ran = self.run_sweep("--threads", "1,2", "--repeat", "1", "--steps", STEPS,
                             "--no-capacity", load=(3.5, 2.5, 1.25))
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual(ran.stderr, "scaling-report: warning: the 15-minute load average is "
                                     "1.25: libgomp, with dynamic adjustment on, takes 1 thread "
                                     "off every team it grants, so teams will be smaller than "
                                     "asked (the team column shows what ran)\n")
        document = self.document()
        self.assertEqual(document["load_15min"], {"before": 1.25, "after": 1.25})
        self.assertEqual(document["context"]["load_average"],
                         {"before": [3.5, 2.5, 1.25], "after": [3.5, 2.5, 1.25]})
        said = [w for w in document["warnings"] if w.startswith("the 15-minute load")]
        self.assertEqual(len(said), 1, document["warnings"])
        self.assertTrue(said[0].startswith("the 15-minute load average was 1.25 before and 1.25 "
                                           "after the sweep: other work"), said[0])
        # Fixed teams: the load cuts none, and the sweep does not say it will.
        ran = self.run_sweep("--threads", "1,2", "--repeat", "1", "--steps", STEPS,
                             "--no-capacity", "--fixed-teams", load=(3.5, 2.5, 1.25))
        self.assertEqual((ran.status, ran.stderr), (0, ""))

    def test_without_capacity(self):
        ran = self.run_sweep("--steps", STEPS, "--threads", "1,2,4", "--no-capacity")
        self.assertEqual(ran.status, 0, ran.stderr)
        rows = self.rows()
        self.assertEqual([r["median_s"] for r in rows], ["4.000", "2.000", "1.250"])
        for r in rows:
            self.assertEqual([r["capacity_s"], r["capacity_speedup"], r["runtime_overhead"]],
                             ["", "", ""])
        self.assertEqual({c["key"] for c in ran.calls}, {f"{STEPS} 1", f"{STEPS} 2",
                                                          f"{STEPS} 4"})
        self.assertEqual(len(ran.calls), 18)

    def test_capacity_processes_share_the_steps_rounded_up(self):
        # 1202 steps over 4 processes: ceil gives 301 each, floor would lose two steps.
        # Each count's team runs, then its rounds of one-thread processes.
        ran = self.run_sweep("--steps", "1202", "--threads", "4", "--repeat", "2",
                             law={"t1_ms": 4000})
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual([c["argv"] for c in ran.calls],
                         [["1202", "1"]] * 6 + [["1202", "4"]] * 3 + [["301", "1"]] * 12)
        self.assertEqual([r["capacity_times"] for r in self.document()["results"]],
                         [[4.0, 4.0], [4.0, 4.0]])

    @unittest.skipUnless(hasattr(os, "sched_setaffinity"), "no processor affinity here")
    def test_pin(self):
        # The processors each capacity process is given; e2e_test sees them taken.
        cpus = sorted(os.sched_getaffinity(0))
        ran = self.run_sweep("--steps", STEPS, "--threads", "1,2", "--repeat", "2", "--pin")
        self.assertEqual(ran.status, 0, ran.stderr)
        pinned = {"OMP_PROC_BIND": "close", "OMP_PLACES": "cores"}
        teams = [c for c in ran.calls if c["key"] == f"{STEPS} 2"]
        self.assertEqual([c["omp"] for c in teams], [pinned] * 3)
        capacity = [c for c in ran.calls if c["key"] == f"{STEPS // 2} 1"]
        self.assertEqual(len(capacity), 6)
        # Each round's two processes on the first two processors, one each.
        self.assertEqual([c["cpus"] for c in capacity], [[cpus[0]], [cpus[1 % len(cpus)]]] * 3)
        document = self.document()
        self.assertTrue(document["pin"])
        self.assertEqual(document["omp_environment"], pinned)

    def test_ranks_through_a_launcher(self):
        hostfile = self.dir / "hosts"
        for template, expected, across in (
                (f"{self.launcher} -n {{ranks}}", "-n {}", False),
                (f"{self.launcher} --ntasks={{ranks}}", "--ntasks={}", False),
                # ranks spread over the machines of a hostfile
                (f"{self.launcher} --hostfile {hostfile} -n {{ranks}} --map-by ppr:2:node",
                 f"--hostfile {hostfile} -n {{}} --map-by ppr:2:node", True)):
            with self.subTest(launcher=template):
                # --pin binds the thread sweep's teams: the ranks' are the launcher's.
                ran = self.run_sweep("--ranks", "2,4", "--threads", "2", "--repeat", "1",
                                     "--steps", STEPS, "--pibench-mpi", self.program,
                                     "--launcher", template, "--pin", times=RANK_TIMES,
                                     team_cap=1)
                self.assertEqual(ran.status, 0, ran.stderr)
                self.assertEqual([" ".join(launch["words"]) for launch in ran.launches],
                                 [f"{expected.format(r)} {self.program} {STEPS} 2"
                                  for r in (1, 1, 2, 2, 4, 4)])
                # The teams asked, unless --dynamic; across hosts, a lost host ends the job.
                self.assertEqual([launch["env"] for launch in ran.launches],
                                 [{"OMP_DYNAMIC": "false", **(KEEPALIVE if across else {})}] * 6)
                said = [line for line in ran.stderr.splitlines() if "keepalive" in line]
                self.assertEqual(said, [
                    "scaling-report: across hosts: Open MPI's keepalive set "
                    "(OMPI_MCA_oob_tcp_keepalive_time=5, OMPI_MCA_oob_tcp_keepalive_intvl=2, "
                    "OMPI_MCA_oob_tcp_keepalive_probes=3), so a lost host ends the run"]
                    if across else [])
                # Each rank's team comes from pibench-mpi's rank lines: here one thread of
                # two, the one-rank baseline too, so nothing is derived.
                self.assertEqual((self.out / "scaling.csv").read_text(),
                                 "ranks,threads,team,median_s,min_s,max_s,speedup,efficiency,bound_s,of_bound\n"
                                 "1,2,1,3.000,3.000,3.000,,,,\n"
                                 "2,2,1,1.500,1.500,1.500,,,,\n"
                                 "4,2,1,1.000,1.000,1.000,,,,\n")
                lines = ran.stdout.splitlines()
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
                self.assertEqual(document["warnings"], [short])
                context = document["context"]
                self.assertIs(context["dynamic"], False)
                self.assertEqual(context["environment"],
                                 {"OMP_DYNAMIC": "false", **(KEEPALIVE if across else {})})

    def test_a_short_rank_and_dynamic(self):
        hostfile = self.dir / "hosts"
        note = ("pibench-mpi: note: 4 of the 8 processors the job may use on host fake (4-7) are "
                "in no rank's mask: its 2 ranks asked for 2 threads")
        cut = "pibench-mpi: warning: rank 1 on host fake ran 1 thread of 2: the load is 3.00"
        # Set by the user, kept: the tool sets only the others, and says so.
        ran = self.run_sweep("--ranks", "2,4", "--threads", "2", "--repeat", "1",
                             "--steps", STEPS, "--pibench-mpi", self.program,
                             "--launcher", f"{self.launcher} -n {{ranks}} --hostfile={hostfile}",
                             "--dynamic", times=RANK_TIMES, last_rank_team=1,
                             warnings={f"{STEPS} 2 x2": [note, cut]},
                             env={"OMPI_MCA_oob_tcp_keepalive_time": "9"})
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual([launch["env"] for launch in ran.launches],
                         [dict(KEEPALIVE, OMPI_MCA_oob_tcp_keepalive_time="9")] * 6)
        self.assertIn("keepalive set (OMPI_MCA_oob_tcp_keepalive_intvl=2, "
                      "OMPI_MCA_oob_tcp_keepalive_probes=3)", ran.stderr)
        # One rank of two and of four ran one thread: those rows are short, the baseline not.
        self.assertEqual([(r["team"], r["speedup"], r["efficiency"]) for r in self.rows()],
                         [("2", "1.000", "1.000"), ("1", "", ""), ("1", "", "")])
        lines = ran.stdout.splitlines()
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

    def test_a_short_baseline_gives_no_figure_to_any_row(self):
        ran = self.ranks("--ranks", "2,4", "--threads", "2", "--repeat", "1", "--steps", STEPS,
                         times=RANK_TIMES, key_caps={f"{STEPS} 2 x1": 1})
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual([(r["team"], r["speedup"], r["efficiency"]) for r in self.rows()],
                         [("1", "", ""), ("2", "", ""), ("2", "", "")])
        self.assertEqual([r["short"] for r in self.document()["results"]], [True, False, False])
        self.assertIn("* 1 of 3 rows ran short (fewer threads ran than asked, in at least one "
                      "rank), so no speedup, efficiency or serial fraction is drawn from them, "
                      "nor from any row, as the baseline (1 rank(s)) ran short, and the fit "
                      "leaves their runs out.", ran.stdout)

    def test_layouts(self):
        # Six processors: 1 x 6, 2 x 3, 3 x 2 and 6 x 1, then pibench at 6 threads.
        # The fastest, 1 x 6, ran 5 threads: the best is among the others.
        times = {f"{STEPS} 6 x1": [WARM, 500, 600, 700], f"{STEPS} 3 x2": [WARM, 800, 800, 850],
                 f"{STEPS} 2 x3": [WARM, 700, 750, 800], f"{STEPS} 1 x6": [WARM, 1200, 1300, 1250],
                 f"{STEPS} 6": [WARM, 1000, 1000, 1000]}
        crowded = "ranks 0 and 1 on host fake share processors 0-3"
        ran = self.run_sweep("--layouts", "6", "--repeat", "3", "--steps", STEPS,
                             "--pibench-mpi", self.program, "--launcher",
                             f"{self.launcher} -n {{ranks}} --map-by slot:pe={{threads}}",
                             times=times, team_cap=5, warnings={f"{STEPS} 3 x2": crowded})
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual([" ".join(launch["words"]) for launch in ran.launches],
                         [f"-n {r} --map-by slot:pe={t} {self.program} {STEPS} {t}"
                          for r, t in ((1, 6), (2, 3), (3, 2), (6, 1)) for _ in range(4)])
        self.assertEqual((self.out / "layouts.csv").read_text(),
                         "layout,ranks,threads,teams,median_s,min_s,max_s,relative_speed,warnings,bound_s,of_bound\n"
                         "1 x 6,1,6,5,0.600,0.500,0.700,,,,\n"
                         f"2 x 3,2,3,3 3,0.800,0.800,0.850,0.938,pibench-mpi: warning: {crowded},,\n"
                         "3 x 2,3,2,2 2 2,0.750,0.700,0.800,1.000,,,\n"
                         "6 x 1,6,1,1 1 1 1 1 1,1.250,1.200,1.300,0.600,,,\n"
                         "no MPI,,6,5,1.000,1.000,1.000,,,,\n")
        lines = ran.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["layout", "teams", "median", "s", "min", "s", "max",
                                            "s", "relative"])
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
        self.assertEqual(document["warnings"], [short])
        self.assertEqual([(r["short"], r["best"], r["relative_speed"])
                          for r in document["results"]],
                         [(True, False, None), (False, False, 0.75 / 0.8), (False, True, 1.0),
                          (False, False, 0.6), (True, False, None)])
        self.assertEqual(document["processors_per_host"], 6)
        self.assertEqual([r["layout"] for r in document["results"]],
                         ["1 x 6", "2 x 3", "3 x 2", "6 x 1", "no MPI"])
        self.assertEqual(document["results"][2]["times"], [0.7, 0.75, 0.8])
        self.assertEqual(document["results"][1]["warnings"], [f"pibench-mpi: warning: {crowded}"])

    def test_a_layouts_teams_are_each_ranks_smallest(self):
        # Four processors: 1 x 4, whose third timed run had 3 threads; 2 x 2, whose rank 0
        # had 1 in its second; 4 x 1 as asked; pibench alone, 3 threads and its warning.
        # One rank short makes its layout short.
        teams = {f"{STEPS} 4 x1": [[4], [4], [4], [3]],
                 f"{STEPS} 2 x2": [[2, 2], [2, 2], [1, 2], [2, 2]]}
        # Every line of the layout's run, its note too; why it ran short is the warning.
        note = ("pibench-mpi: note: 2 of the 4 processors the job may use on host fake (2-3) are "
                "in no rank's mask: its 2 ranks asked for 2 threads")
        cut = "pibench-mpi: warning: rank 0 on host fake ran 1 thread of 2"
        alone = ("pibench: warning: 3 of the 4 threads asked ran: with dynamic adjustment on, "
                 "the OpenMP runtime takes the 15-minute load average (1.00) plus 0.1, rounded "
                 "down (1), off the 4 threads asked")
        # 1 x 4 ran under a tenth of a second: a second warning, after the short rows'.
        times = {f"{STEPS} 4 x1": [WARM, 90, 90, 90], f"{STEPS} 2 x2": [WARM, 300, 300, 300],
                 f"{STEPS} 1 x4": [WARM, 500, 500, 500], f"{STEPS} 4": [WARM, 600, 600, 600]}
        ran = self.ranks("--layouts", "4", "--repeat", "3", "--steps", STEPS, times=times,
                         rank_teams=teams, key_caps={f"{STEPS} 4": 3},
                         warnings={f"{STEPS} 2 x2": [note, cut], f"{STEPS} 4": [alone]})
        self.assertEqual(ran.status, 0, ran.stderr)
        rows = self.rows("layouts.csv")
        self.assertEqual([(r["layout"], r["teams"], r["relative_speed"], r["warnings"])
                          for r in rows],
                         [("1 x 4", "3", "", ""), ("2 x 2", "1 2", "", f"{note}; {cut}"),
                          ("4 x 1", "1 1 1 1", "1.000", ""), ("no MPI", "3", "", alone)])
        # The layout is right-aligned in eight columns, then the teams; its lines under it.
        self.assertEqual([line.strip() if line.startswith(" " * 10) else line[8:].split()[0]
                          for line in ran.stdout.splitlines()[1:8]],
                         ["3*", "1,2*", note, cut, "1,1,1,1", "3*", alone])
        document = self.document("layouts.json")
        results = document["results"]
        self.assertEqual([(r["teams"], r["short"]) for r in results],
                         [([3], True), ([1, 2], True), ([1, 1, 1, 1], False), ([3], True)])
        self.assertEqual(results[1]["warnings"], [note, cut])
        self.assertEqual(results[3]["warnings"], [alone])
        self.assertEqual(document["warnings"][0],
                         "3 of 4 rows ran short (fewer threads ran than asked, in at least one "
                         "rank), so no relative speed or best layout is drawn from them. Why: "
                         f"{cut}.")
        self.assertEqual(ran.stdout.splitlines()[-2:], [
            f"* {document['warnings'][0]}",
            "warning: runs under 0.1 s, where the tick clock's millisecond is 1% or more of the "
            "time: 1 x 4: 0.090 s; more --steps time them better"])

    def test_pibench_mpi_given_as_pibench_gives_its_own_team(self):
        # Started directly, pibench-mpi runs MPI's threads beside its team (two
        # here): its rank line says the team, where a watcher counts them all.
        version = "pibench-mpi 1.0.0 (git 76c3556)\ncompiler: GCC 12.2.0"
        for cap, teams, short in ((None, [1, 2], [False, False]), (1, [1, 1], [False, True])):
            with self.subTest(cap=cap):
                plan = {"team_cap": cap} if cap else {}
                ran = self.run_sweep("--threads", "1,2", "--repeat", "2", "--steps", STEPS,
                                     "--no-capacity", version=version, helpers=2, **plan)
                self.assertEqual(ran.status, 0, ran.stderr)
                results = self.document()["results"]
                self.assertEqual([r["team"] for r in results], teams)
                self.assertEqual([r["short"] for r in results], short)
                # The rank lines are how it said its team, not warnings.
                self.assertNotIn("rank 0", ran.stdout)
                program = self.document()["context"]["program"]
                self.assertEqual((program["version"], program["compiler"]),
                                 ("1.0.0 (git 76c3556)", "GCC 12.2.0"))

    def test_fixed_teams_run_pibench_mpi_as_one_rank(self):
        # Started directly, without a launcher, with dynamic adjustment off; each
        # team read from its rank line, the smallest over the runs: 2 threads ran 1 in
        # the second timed run.
        times = {f"{STEPS} {p}": [WARM] + t for p, t in TEAM_TIMES.items()}
        ran = self.run_sweep("--fixed-teams", "--pibench-mpi", self.program, "--threads", "2,4",
                             "--steps", STEPS, "--no-capacity", times=times, team_cap=2,
                             rank_teams={f"{STEPS} 2": [[2], [2], [1]]})
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual(len(ran.calls), 18)
        self.assertEqual({(c["ranks"], json.dumps(c["omp"])) for c in ran.calls},
                         {(None, '{"OMP_DYNAMIC": "false"}')})
        self.assertEqual(ran.launches, [])
        self.assertEqual([(r["team"], r["speedup"]) for r in self.rows()],
                         [("1", "1.000"), ("1", ""), ("2", "")])
        document = self.document()
        self.assertEqual(document["context"]["fixed_teams"], True)
        self.assertEqual(document["context"]["dynamic"], False)
        self.assertEqual(document["context"]["launcher"], None)
        self.assertNotIn("--fixed-teams runs", document["warnings"][0])
        self.assertIn("2 of 3 rows ran short", document["warnings"][0])
        # Without the option, pibench as it is: dynamic adjustment its own.
        ran = self.run_sweep("--threads", "2", "--steps", STEPS, "--no-capacity",
                             "--repeat", "1", times=times)
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual({json.dumps(c["omp"]) for c in ran.calls}, {"{}"})
        context = self.document()["context"]
        self.assertEqual((context["fixed_teams"], context["dynamic"]), (False, True))

    def test_one_thread_is_always_measured(self):
        ran = self.run_sweep("--threads", "4,2", "--repeat", "1", "--steps", "7",
                             "--no-capacity")
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual([c["argv"] for c in ran.calls],
                         [["7", "1"]] * 2 + [["7", "2"]] * 2 + [["7", "4"]] * 2)

    # -- runs too short to time ------------------------------------------------------

    def test_runs_too_short_to_time_stop_at_once_with_steps_measured(self):
        # The warm-up reads 0 s: no further run of the sweep, but one-thread runs of ten
        # and a hundred times the steps, the second long enough to scale from.
        times = {"1000 1": [0] * 10, "10000 1": [20], "100000 1": [150]}
        for extra, steps_are in (([], "in all, shared out among each round's processes"),
                                 (["--no-capacity"], "per run")):
            with self.subTest(extra=extra):
                ran = self.run_sweep("--steps", "1000", "--threads", "1,2", "--repeat", "2",
                                     *extra, times=times)
                self.assertEqual(ran.status, 3)
                self.assertEqual([c["argv"] for c in ran.calls],
                                 [["1000", "1"], ["10000", "1"], ["100000", "1"]])
                # 100000 steps took 0.15 s; two threads would want 0.1 * 2 / 0.15 of them.
                self.assertIn("too short to time (1 thread(s): 0.000 s); a run of 100000 steps "
                              "on one thread took 0.150 s, so use --steps 133334 or more "
                              f"(the steps {steps_are})", ran.stderr)
                self.assertEqual(ran.stdout, "")

    def test_too_short_hints(self):
        # The sweep's first run took `first` ms; one-thread runs of ten and a hundred times
        # the steps follow until one lasts a tenth of a second. What to use, from the
        # largest team: threads, or ranks times threads per rank.
        ranks = ["--ranks", "2", "--threads", "3", "--pibench-mpi", self.program,
                 "--launcher", f"{self.launcher} -n {{ranks}}"]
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
        for name, words, times, hint in cases:
            with self.subTest(name):
                # Under load: the ranks' teams are fixed, so the load cuts nothing.
                ran = self.run_sweep("--steps", "1000", "--repeat", "1", "--no-capacity",
                                     *words, times=times, load=14 if "--ranks" in words else 0)
                if hint is None:
                    self.assertEqual(ran.status, 0, ran.stderr)
                    continue
                self.assertEqual(ran.status, 3, ran.stderr)
                what = "" if name.startswith("weak") else " (the steps per run)"
                self.assertEqual(ran.stderr, "scaling-report: the runs were too short to "
                                 f"time {hint}{what}\n")

    def test_too_short_even_at_the_most_steps_points_to_ranks(self):
        # No suggestion past what the sweep takes: pibench's 2147483647 steps, for the
        # threads and for the layouts, whose "no MPI" row is pibench's.
        cases = (
            (["--steps", "2147483647", "--threads", "1,2"],
             {"2147483647 1": [0, 150]}, "2147483647", "0.150 s, so 2 threads would need "
             "about 2863311530 steps"),
            (["--steps", "200000000", "--layouts", "4", "--pibench-mpi", self.program,
              "--launcher", f"{self.launcher} -n {{ranks}}"],
             {"200000000 4 x1": [0], "2000000000 1 x1": [20], "2147483647 1 x1": [50]},
             "2147483647", "0.050 s, so 4 threads would need about 17179869176 steps"))
        for words, times, most, need in cases:
            with self.subTest(words=words):
                ran = self.run_sweep(*words, "--repeat", "1", times=times)
                self.assertEqual(ran.status, 3)
                # The calibration stops at the most steps, and scales from that run.
                self.assertEqual(ran.calls[-1]["argv"][0], most)
                self.assertIn(f"a run of {most} steps on one thread took {need}, and pibench "
                              f"takes at most {most}", ran.stderr)
                self.assertIn(f"at most {most}: even --steps {most} is too short here; sweep "
                              "pibench-mpi with --ranks, whose step counts are 64-bit",
                              ran.stderr)
                self.assertNotIn("or more", ran.stderr)

    # -- errors --------------------------------------------------------------------------

    def test_an_out_folder_that_cannot_be_written(self):
        blocker = self.dir / "file"
        blocker.write_text("")
        for out in ("/proc/nope", str(blocker / "sub")):
            with self.subTest(out=out):
                ran = self.run_sweep("--threads", "1,2", "--out", out)
                self.assertEqual(ran.status, 2)
                self.assertEqual(ran.stderr.splitlines(), [
                    f"scaling-report: cannot write to --out {out}: "
                    f"{'No such file or directory' if out.startswith('/proc') else 'Not a directory'}"])
                self.assertEqual(ran.calls, [])

    def test_errors(self):
        # A program that fails or says something else, read by the runner; one that
        # cannot be started, by the real runner, which then starts nothing. Each
        # is one line, status 3: the load, which the sweep would warn of once it
        # had begun, is not said of a sweep that never began.
        nowhere = ["--pibench-mpi", "/nonexistent/pibench-mpi"]
        cases = [
            ("fail", ["--threads", "1,2"], None, f"{self.program} 1000 1 failed: boom"),
            ("garbage", ["--threads", "1,2"], None,
             f"cannot read the output of {self.program} 1000 1: 'hello\\n'"),
            ("ok", ["--threads", "1,2", "--pibench", "/nonexistent/pibench"], ProcessRunner,
             "cannot run /nonexistent/pibench: No such file or directory"),
            ("ok", ["--ranks", "2", "--launcher", "/nonexistent/launch -n {ranks}", *nowhere],
             ProcessRunner, "cannot run /nonexistent/launch: No such file or directory"),
            # A program that runs but is not pibench, and a file that is no program.
            ("ok", ["--threads", "1,2", "--pibench", "/bin/true"], ProcessRunner,
             "cannot read the output of /bin/true 1000 1: ''"),
            ("ok", ["--threads", "1,2", "--pibench", "/etc/passwd"], ProcessRunner,
             "cannot run /etc/passwd: Permission denied"),
        ]
        # A run that wrote nothing leaves no --out folder, nor the folders above it.
        fresh = self.dir / "fresh"
        for mode, words, runner, message in cases:
            with self.subTest(mode=mode, words=words):
                ran = self.run_sweep("--steps", "1000", *words, "--out", fresh / "out",
                                     mode=mode, runner=runner and runner(), load=14)
                self.assertEqual(ran.status, 3)
                self.assertEqual(ran.stderr, f"scaling-report: {message}\n")
                self.assertEqual(ran.stdout, "")
                self.assertFalse(fresh.exists())
        # One that exists stays.
        self.out.mkdir()
        ran = self.run_sweep("--threads", "1,2", mode="fail")
        self.assertEqual(ran.status, 3)
        self.assertEqual(list(self.out.iterdir()), [])

    def test_bad_arguments(self):
        cases = [
            (["--threads", "a,b"], "argument --threads: not a list of counts: 'a,b'"),
            (["--threads", "0,2"], "argument --threads: counts must be at least 1: '0,2'"),
            (["--repeat", "0"], "argument --repeat: must be at least 1: '0'"),
            (["--steps", "2147483648"], "--steps: pibench takes at most 2147483647"),
            (["--layouts", "4", "--steps", "2147483648"],
             "--steps: pibench takes at most 2147483647"),
            (["--ranks", "2", "--threads", "1,2"], "with --ranks, --threads takes one count"),
            (["--ranks", "2", "--launcher", "mpirun -n 4"], "--launcher must contain {ranks}"),
            (["--layouts", "0"], "argument --layouts: must be at least 1: '0'"),
            (["--layouts", "4", "--launcher", "mpirun --map-by slot:pe={threads}"],
             "--launcher must contain {ranks}"),
            (["--layouts", "4", "--threads", "2"], "with --layouts, the layouts give the threads"),
            (["--layouts", "4", "--ranks", "2"],
             "--ranks and --layouts are two different sweeps: give one"),
            (["--dynamic"], "--dynamic is for --ranks and --layouts"),
            (["--fixed-teams", "--ranks", "2"], "--fixed-teams is for the thread sweep"),
            (["--fixed-teams", "--layouts", "4"], "--fixed-teams is for the thread sweep"),
            (["--weak", "--layouts", "4"], "--weak is for the thread sweep and --ranks"),
            (["--weak", "--ranks", "2,4", "--steps", str(2**62)],
             f"--weak: the largest row, 4 ranks, would run 4 x {2**62} = {2**64} steps, and "
             f"pibench-mpi takes at most {2**63 - 1}: --steps {(2**63 - 1) // 4} is the most "
             "that fits"),
        ]
        for words, said in cases:
            with self.subTest(words=words):
                ran = self.run_sweep(*words)
                self.assertEqual(ran.status, 2)
                self.assertTrue(ran.stderr.startswith("usage: scaling-report "), ran.stderr)
                self.assertIn(f"scaling-report: error: {said}", ran.stderr)
                self.assertEqual(ran.calls, [])

    # -- the context --------------------------------------------------------------------

    def test_context(self):
        version = ("pibench-mpi 1.0.0 (git 76c3556)\ncompiler: GCC 12.2.0\n"
                   "OpenMP runtime: libgomp 12.2.0 (OpenMP 201511)\n"
                   "block sum: AVX2 lanes (this build has: AVX2 lanes, SSE2 lanes, plain loop)\n"
                   "MPI library: Open MPI v4.1.4, package: Debian OpenMPI")
        mpi = self.dir / "bin" / "pibench-mpi"
        variables = {"OMP_SCHEDULE": "static", "KMP_BLOCKTIME": "0", "GOMP_SPINCOUNT": "100",
                     "SLURM_JOB_ID": "42", "SLURM_CPUS_PER_TASK": "4", "OMPI_MCA_x": "1"}
        for answer in (version, None):
            with self.subTest(version=bool(answer)):
                plan = {"version": answer} if answer else {}
                ran = self.run_sweep("--ranks", "2", "--repeat", "1", "--steps", STEPS,
                                     "--pibench-mpi", mpi, "--launcher",
                                     f"{self.launcher} -n {{ranks}}", cwd=self.dir,
                                     env=variables, load=(0.5, 0.25, 0.125), steal=0.02, **plan)
                self.assertEqual(ran.status, 0, ran.stderr)
                text = (self.out / "scaling.json").read_text()
                self.assertNotIn(str(self.dir), text)
                context = json.loads(text)["context"]
                self.assertEqual(set(context), {
                    "schema_version", "date", "host", "kernel", "processor", "governor",
                    "load_average", "steal", "program", "mpi_library", "launcher", "dynamic",
                    "environment", "slurm", "command", "divider"})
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
                # The machine's readings before and after; e2e_test reads a real one.
                self.assertEqual(context["load_average"], {"before": [0.5, 0.25, 0.125],
                                                           "after": [0.5, 0.25, 0.125]})
                self.assertEqual(context["steal"], 0.02)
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
                self.assertEqual(context["command"],
                                 "scaling-report --pibench pibench --out out --ranks 2 --repeat 1 "
                                 "--steps 1200 --pibench-mpi bin/pibench-mpi "
                                 "--launcher 'launch -n {ranks}'")


if __name__ == "__main__":
    unittest.main(verbosity=2)
