"""The runner: what a run's output reads as (its seconds from the tick
clock's raw readings, through the clock's wrap), the exit-race rule, the
team pibench ran, and the order in which an interleaved runner runs its
two sides, with the fake runners, which start nothing; and the real
runner's processes, each a session of its own, ended whole, a stop that
comes while a duet's side is being started, and the line that says what a
stop ended."""

import os
import sys
import threading
import time
import unittest
from unittest import mock

import fakes
from fakes import EXIT_RACE, WARM
from pibench_report import runner as runners
from pibench_report.runner import Outcome, ProcessRunner, ReportError, only_exit_race, \
    pibench_team

sys.path.append(str(fakes.ROOT / "tests"))
import exit_race_cases  # noqa: E402
sys.path.insert(0, str(fakes.HERE.parent))
import launches  # noqa: E402

ESTIMATE, FIRST, _ = fakes.report_text(17, 1017).splitlines(keepends=True)
report = fakes.report_text


class Readings(unittest.TestCase):
    CMD = ["pibench", "1000", "2"]

    def test_the_seconds_of_line_3s_raw_readings(self):
        cases = (
            # begin, end, what line 3 prints, the seconds
            (17, 1017, "1.00", 1.0),
            # Finer than the printed seconds: the milliseconds themselves.
            (17, 22, "0.00", 0.005),
            (100, 1349, "1.25", 1.249),
            # The tick clock wraps at 2^32 milliseconds.
            (4294967290, 6, "0.01", 0.012),
            (4294967295, 0, "0.00", 0.001),
        )
        for begin, end, printed, seconds in cases:
            with self.subTest(begin=begin, end=end):
                runner = ProcessRunner()
                self.assertEqual(runner.seconds(self.CMD, Outcome(report(begin, end, printed), "",
                                                                  0, None)), seconds)

    def test_what_cannot_be_read_or_failed(self):
        good = report(17, 1017)
        cases = (
            (Outcome("hello\n", "", 0, None),
             "cannot read the output of pibench 1000 2: 'hello\\n'"),
            # Line 3 missing, or a line more.
            (Outcome(ESTIMATE + FIRST, "", 0, None), "cannot read the output of pibench 1000 2"),
            (Outcome(good + "more\n", "", 0, None), "cannot read the output of pibench 1000 2"),
            (Outcome(good.replace("PI is ", "pi is "), "", 0, None), "cannot read the output"),
            (Outcome(good, "boom\n", 3, None), "pibench 1000 2 failed: boom"),
            (Outcome(good, "", 3, None), "pibench 1000 2 failed: exit status 3"),
            # The exit race's block with a status other than 1 is a failure too.
            (Outcome(good, EXIT_RACE, 2, None), "pibench 1000 2 failed: ---"),
        )
        for outcome, said in cases:
            with self.subTest(said=said):
                with self.assertRaises(ReportError) as caught:
                    ProcessRunner().seconds(self.CMD, outcome)
                self.assertTrue(str(caught.exception).startswith(said), str(caught.exception))


class ExitRace(fakes.SweepCase):
    """Open MPI 4.x's launcher failing a job whose every rank finalized: the
    run is kept only where that is all that went wrong."""

    def test_only_the_race_itself_is_forgiven(self):
        # The table the tests' own rule (tests/launches.py) is held to.
        exit_race_cases.check(only_exit_race)

    def test_a_sweeps_runs_ended_by_it(self):
        # Launches 0-5: 1 rank's warm-up and two runs, then 2 ranks'.
        steps = 1200
        times = {f"{steps} 1 x1": [WARM, 3000, 3000], f"{steps} 1 x2": [WARM, 1500, 1500]}
        words = ["--ranks", "2", "--repeat", "2", "--steps", steps, "--pibench-mpi",
                 self.program, "--launcher", f"{self.launcher} -n {{ranks}}"]
        ran = self.run_sweep(*words, times=times, exit_race={"1": "race", "3": "race",
                                                             "5": "race"})
        self.assertEqual(ran.status, 0, ran.stderr)
        self.assertEqual([(r["ranks"], r["median_s"]) for r in self.rows()],
                         [("1", "3.000"), ("2", "1.500")])
        said = ("3 of the 6 runs (warm-ups included) ended with Open MPI's exit race and were "
                "kept: the whole report had come, then the launcher failed with \"process rank N "
                "with PID 0 ... exiting improperly\", a fault of Open MPI 4.x, not of the run")
        self.assertEqual(self.document()["warnings"], [said])
        self.assertIn(f"warning: {said}\n", ran.stdout)
        # Anything more than the race, or a report cut short, is a failed run.
        for ending, shown in (("race and more", "ORTE_ERROR_LOG: Not found"),
                              ("race cut short", "exiting improperly")):
            with self.subTest(ending=ending):
                ran = self.run_sweep(*words, times=times, exit_race={"1": ending})
                self.assertEqual(ran.status, 3, ran.stderr)
                self.assertRegex(ran.stderr, rf"launch -n 1 \S+ {steps} 1 failed: ")
                self.assertIn(shown, ran.stderr)
                # The sweep stops at the failed run.
                self.assertEqual(len(ran.launches), 2)


class PibenchTeam(unittest.TestCase):
    def test_a_run_that_said_its_team_was_cut_makes_the_row_short(self):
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


class Interleaving(unittest.TestCase):
    """Which side runs first in each pair: base and new by turns, or at random
    from a seed; every pair runs both, and the warm-up pair counts for neither."""

    PROGRAMS = {"base": "old/pibench", "new": "new/pibench"}

    def measured(self, runner, rows=3, repeat=4):
        """Each row's measurement of runs that return the program they ran."""
        ran, results = [], []
        for row in range(rows):
            results.append(runner.measure(f"row {row}", repeat,
                                          lambda program: ran.append(program) or program,
                                          "pibench"))
        return ran, results

    def test_alternate(self):
        runner = fakes.FakeInterleavedRunner({}, self.PROGRAMS, "alternate")
        ran, results = self.measured(runner)
        # Three rows of a warm-up pair and four more: base first, then new, by turns
        # across the rows too.
        self.assertEqual(runner.firsts, ["base", "new"] * 7 + ["base"])
        self.assertEqual(ran[0::2], [self.PROGRAMS[side] for side in runner.firsts])
        self.assertEqual([a != b for a, b in zip(ran[0::2], ran[1::2])], [True] * 15)
        for result in results:
            self.assertEqual(result, {side: [program] * 4
                                      for side, program in self.PROGRAMS.items()})

    def test_random_from_its_seed(self):
        orders = {}
        for seed in (7, 7, 8):
            runner = fakes.FakeInterleavedRunner({}, self.PROGRAMS, "random", seed)
            ran, results = self.measured(runner, rows=4, repeat=9)
            self.assertEqual(ran[0::2], [self.PROGRAMS[side] for side in runner.firsts])
            self.assertEqual([a != b for a, b in zip(ran[0::2], ran[1::2])], [True] * 40)
            self.assertEqual(results[0], {side: [program] * 9
                                          for side, program in self.PROGRAMS.items()})
            orders.setdefault(seed, []).append(runner.firsts)
        self.assertEqual(orders[7][0], orders[7][1])
        self.assertNotEqual(orders[7][0], orders[8][0])
        for firsts in (orders[7][0], orders[8][0]):
            self.assertNotEqual(firsts, ["base", "new"] * 20)
            self.assertGreater(firsts.count("base"), 5)
            self.assertGreater(firsts.count("new"), 5)


@unittest.skipUnless(os.path.isdir("/proc"), "finds a session's processes in /proc")
class Processes(unittest.TestCase):
    # A run whose program starts a child in its group and another in a group
    # of its own (as Open MPI's ranks are), both in its session.
    FAMILY = ["sh", "-c", f"sleep 300 & {sys.executable} -c 'import os, time; os.setpgrp(); "
                          "time.sleep(300)' & wait"]

    def test_a_run_is_a_session_of_its_own_ended_whole(self):
        marker = f"PIBENCH_RUNNER_TEST_{os.getpid()}"
        process = ProcessRunner().start(self.FAMILY, env=dict(os.environ, **{marker: "1"}))
        self.addCleanup(runners.forget, process)
        # Whatever the runner did, nothing of the family is left.
        self.addCleanup(runners.end_groups, [process], 0)
        self.addCleanup(launches.end_marked, marker)
        sid = process.pid
        self.assertEqual((os.getpgid(sid), os.getsid(sid)), (sid, sid))
        deadline = time.monotonic() + 120
        while True:
            members = runners.session_members({sid})
            groups = {os.getpgid(pid) for pid in members}
            if (len(members), len(groups)) == (3, 2) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual((len(members), len(groups)), (3, 2), members)
        self.assertIn(process, runners.STARTED)
        runners.end_groups([process], 5)
        # The shell ended by SIGTERM, at once; the rest of its session with it.
        self.assertEqual(process.returncode, -15)
        self.assertEqual(runners.session_members({sid}), [])

    def test_a_stop_while_a_thread_starts_its_run_ends_it_and_says_so(self):
        # The side's program already runs, but its start has not returned:
        # the window a signal found on a loaded machine.
        saved = (dict(runners.HELD), list(runners.ENDED), dict(runners.STARTED))

        def restore():
            runners.HELD.update(saved[0])
            runners.ENDED[:] = saved[1]
            runners.STARTED.clear()
            runners.STARTED.update(saved[2])
        self.addCleanup(restore)
        spawned, real = threading.Event(), runners.subprocess.Popen

        def slow_popen(*args, **kwargs):
            process = real(*args, **kwargs)
            self.addCleanup(runners.end_groups, [process], 0)
            spawned.set()
            time.sleep(1)
            return process
        cmd = ["sleep", "300"]
        side = {}

        def run():
            # As a side does: its thread waits for its run (a thread's end
            # would kill it, by the parent-death signal).
            side["p"] = runners.started(cmd, None, None)
            side["p"].communicate()
        with mock.patch.object(runners.subprocess, "Popen", slow_popen):
            thread = threading.Thread(target=run)
            thread.start()
            self.assertTrue(spawned.wait(120))
            runners.end_started(grace=5)
            # A run the stop missed would go on: the check below says so.
            thread.join(60)
        self.assertEqual(runners.ENDED, saved[1] + [cmd])
        self.assertEqual(side["p"].returncode, -15)
        self.assertNotIn(side["p"], runners.STARTED)
        with self.assertRaisesRegex(ReportError, "sleep 300: the report is ending"):
            runners.started(cmd, None, None)

    def test_what_a_stop_ended_in_one_line(self):
        cases = [
            ([], "no run was going"),
            ([["/x/build/pibench", "1200", "1"]], "ended 1 run (pibench 1200 1)"),
            # A capacity round, and a launcher's run, its options as given; in order.
            ([["/x/pibench", "301", "1"]] * 4 + [["mpirun", "--hostfile=/x/hosts", "-n", "2",
                                                 "/x/pibench-mpi", "1200", "1"]],
             "ended 5 runs (mpirun --hostfile=/x/hosts -n 2 pibench-mpi 1200 1, 4 x pibench "
             "301 1)"),
        ]
        for commands, said in cases:
            with self.subTest(said=said):
                self.assertEqual(runners.ended_text(commands), said)


if __name__ == "__main__":
    unittest.main(verbosity=2)
