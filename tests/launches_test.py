"""The end-to-end tests' launcher (tests/launches.py): a failing test shows
the whole output of what it launched, a subtest only its own, a
timeout ends every process of the launch's session, those in process
groups of their own included, as Open MPI puts its ranks, and its rule for
Open MPI's exit race keeps only a whole run that the race failed."""

import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

import exit_race_cases
import launches

HERE = Path(__file__).resolve().parent

SAMPLE = textwrap.dedent("""\
    import sys, unittest
    import launches

    class Sample(unittest.TestCase):
        def test_2_fails(self):
            result = launches.run(["sh", "-c", "echo out-line-1; echo out-line-2; "
                                   "echo err-line >&2; exit 3"], 30, capture_output=True,
                                  text=True)
            self.assertEqual(result.returncode, 0)

        def test_1_passes(self):
            launches.run(["echo", "quiet-pass"], 30, capture_output=True, text=True)

        def test_3_subtests(self):
            for k in (1, 2):
                with self.subTest(k=k):
                    result = launches.run(["echo", f"sub-{k}"], 30, capture_output=True,
                                          text=True)
                    self.assertEqual(result.stdout, "sub-1\\n")

    launches.main()
    """)


class Launches(unittest.TestCase):
    def test_a_failure_shows_what_its_test_launched(self):
        with tempfile.TemporaryDirectory() as scratch:
            sample = Path(scratch) / "sample_test.py"
            sample.write_text(SAMPLE)
            result = subprocess.run([sys.executable, str(sample)], capture_output=True,
                                    text=True, timeout=120,
                                    env=dict(os.environ, PYTHONPATH=str(HERE)))
        report = result.stderr
        self.assertNotEqual(result.returncode, 0, report)
        failure = report.split("FAIL: test_2_fails")[1].split("=" * 70)[0]
        self.assertIn("(status 3)\n--- stdout\nout-line-1\nout-line-2\n\n--- stderr\nerr-line\n",
                      failure)
        # A passing test's launches are not shown, not even under the next
        # test's failure; a subtest shows only its own.
        self.assertNotIn("quiet-pass", report)
        subtest = report.split("FAIL: test_3_subtests")[1].split("=" * 70)[0]
        self.assertIn("sub-2", subtest)
        self.assertNotIn("sub-1\n\n--- stderr", subtest)

    @unittest.skipUnless(os.path.isdir("/proc"), "reads sessions from /proc")
    def test_a_timeout_ends_the_whole_session(self):
        with tempfile.TemporaryDirectory() as scratch:
            pids = Path(scratch) / "pids"
            # A child in a process group of its own, as Open MPI puts a rank,
            # and one in the launcher's group.
            script = textwrap.dedent(f"""\
                import os, subprocess, sys, time
                own = subprocess.Popen(["sleep", "300"], preexec_fn=os.setpgrp)
                same = subprocess.Popen(["sleep", "300"])
                with open({str(pids)!r} + ".new", "w") as f:
                    f.write(f"{{own.pid}} {{same.pid}}")
                os.replace({str(pids)!r} + ".new", {str(pids)!r})
                time.sleep(300)
                """)
            # Longer where a busy machine had not started the children in time.
            for seconds in (5, 30, 120):
                with self.assertRaisesRegex(AssertionError, f"no end after {seconds} s"):
                    launches.run([sys.executable, "-c", script], seconds, capture_output=True)
                if pids.exists():
                    break
            children = [int(pid) for pid in pids.read_text().split()]
        self.assertEqual(len(children), 2)
        for _ in range(100):
            if not any(launches.alive(pid) for pid in children):
                break
            time.sleep(0.05)
        self.assertEqual([pid for pid in children if launches.alive(pid)], [])

    def test_the_exit_race_rule_keeps_only_a_whole_run_the_race_failed(self):
        exit_race_cases.check(launches.only_exit_race)
        result = subprocess.CompletedProcess([], 1, exit_race_cases.REPORT,
                                             exit_race_cases.race_block())
        self.assertTrue(launches.exit_race_only(result))
        self.assertFalse(launches.exit_race_only(subprocess.CompletedProcess([], 1, None, None)))

    def test_the_rule_is_the_tests_own(self):
        # Not the scaling report's, whose changes would widen what the tests let pass.
        imported = subprocess.run(
            [sys.executable, "-c", "import sys, launches; print(sorted(m for m in sys.modules "
             "if m.startswith('pibench_report')))"],
            capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=str(HERE)))
        self.assertEqual(imported.stdout, "[]\n", imported.stderr)


if __name__ == "__main__":
    launches.main()
