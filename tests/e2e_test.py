"""End-to-end tests of the built pibench binary.

The binary comes from PIBENCH; PIBENCH_EMULATOR (optional, split on spaces)
is put in front of it: Wine for a Windows build, or valgrind. PIBENCH_SYSTEM
names the binary's system (CMake's names: Linux, Windows).
"""

import functools
import math
import os
import re
import shlex
import subprocess
import sys
import time
import unittest

PIBENCH = os.environ.get("PIBENCH", "")
EMULATOR = shlex.split(os.environ.get("PIBENCH_EMULATOR", ""))
TIMEOUT = 300
# valgrind runs pibench some fifty times slower: the long runs are left out.
SLOW_EMULATOR = bool(EMULATOR) and os.path.basename(EMULATOR[0]) == "valgrind"
WINDOWS = os.environ.get("PIBENCH_SYSTEM") == "Windows"
# A Windows console program ends its lines as Windows does.
EOL = "\r\n" if WINDOWS else "\n"

LINE1 = re.compile(r"The value of PI is (.{15})")
TIMING = re.compile(r"The time to calculate PI was (\d+\.\d\d) seconds \((-?\d+), (-?\d+)\)")


def run(*args, **kwargs):
    cmd = EMULATOR + [PIBENCH, *args]
    kwargs.setdefault("stdout", subprocess.PIPE)
    # Bytes, not text, so that line ends arrive as written.
    result = subprocess.run(cmd, stderr=subprocess.PIPE, timeout=TIMEOUT, **kwargs)
    result.stdout = result.stdout.decode() if result.stdout is not None else None
    result.stderr = result.stderr.decode()
    return result


def report(*args):
    """Runs a successful pibench and returns its three lines."""
    result = run(*args)
    if result.returncode != 0 or result.stderr:
        raise AssertionError(f"pibench {' '.join(args)}: status {result.returncode}, "
                             f"stderr {result.stderr!r}")
    lines = result.stdout.split(EOL)
    if len(lines) != 4 or lines[3] != "" or any("\n" in line for line in lines):
        raise AssertionError(f"pibench {' '.join(args)}: not three lines: {result.stdout!r}")
    return lines[:3]


def int32(value):
    return (value + 2**31) % 2**32 - 2**31


class Estimate(unittest.TestCase):
    def test_line_one_for_a_table_of_arguments(self):
        cases = [
            (["1", "1"], "The value of PI is  3.200000000000"),
            (["1", "8"], "The value of PI is  3.200000000000"),
            (["1000", "4"], "The value of PI is  3.141592736923"),
            (["1000", "1"], "The value of PI is  3.141592736923"),
            (["-5", "2"], "The value of PI is -0.000000000000"),
            (["-2147483648", "3"], "The value of PI is -0.000000000000"),
            # atoi's grammar on the step count
            (["  +1000xyz", "4"], "The value of PI is  3.141592736923"),
            (["1000.9", "4"], "The value of PI is  3.141592736923"),
            # thread counts are the runtime's to take as they are
            (["1000", "0"], "The value of PI is  3.141592736923"),
            (["1000", "-3"], "The value of PI is  3.141592736923"),
            (["1000", "1000000"], "The value of PI is  3.141592736923"),
            (["1000", "99999999999"], "The value of PI is  3.141592736923"),
            (["1000", "abc"], "The value of PI is  3.141592736923"),
            # further arguments are ignored
            (["1000", "4", "junk", "-1"], "The value of PI is  3.141592736923"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.assertEqual(report(*args)[0], line)

    def test_no_steps_give_a_nan(self):
        for args in (["abc", "4"], ["0", "1"], ["", "2"]):
            with self.subTest(args=args):
                line = report(*args)[0]
                match = LINE1.fullmatch(line)
                self.assertIsNotNone(match, line)
                self.assertTrue(math.isnan(float(match.group(1))), line)

    @unittest.skipIf(SLOW_EMULATOR, "too slow under valgrind")
    def test_largest_step_count_runs_normally(self):
        # 99999999999 saturates to 2147483647 steps; every processor helps
        # where the machine is emulated.
        line = report("99999999999", str(os.cpu_count() or 2))[0]
        value = float(LINE1.fullmatch(line).group(1))
        self.assertAlmostEqual(value, math.pi, delta=1e-9)


class Load(unittest.TestCase):
    @unittest.skipIf(SLOW_EMULATOR, "too slow under valgrind")
    def test_estimate_holds_on_a_busy_machine(self):
        # Every processor busy while pibench asks for a team of twice their
        # number: whatever team the runtime grants, every block is added once.
        procs = os.cpu_count() or 2
        spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                    for _ in range(procs)]
        try:
            line = report("100000000", str(2 * procs))[0]
        finally:
            for spinner in spinners:
                spinner.kill()
                spinner.wait()
        value = float(LINE1.fullmatch(line).group(1))
        self.assertAlmostEqual(value, math.pi, delta=1e-9)


def readings(line):
    """The elapsed text and the start and end readings of a timing line."""
    match = TIMING.fullmatch(line)
    if match is None:
        raise AssertionError(f"not a timing line: {line!r}")
    return match.group(1), int(match.group(2)), int(match.group(3))


@functools.cache
def one_thread_calibration():
    """A step count and its one-thread run's milliseconds on this build (and
    emulator), at least 20 ms unless the largest count runs faster."""
    steps = 10**6
    while True:
        _, start, end = readings(report(str(steps), "1")[2])
        ms = int32(end - start)
        if ms >= 20 or steps == 2**31 - 1:
            return steps, ms
        steps = min(2**31 - 1, steps * 10)


def steps_lasting(seconds):
    """A step count whose one-thread run takes about `seconds` by the tick
    clock, at most the largest count."""
    steps, ms = one_thread_calibration()
    return min(2**31 - 1, max(steps, int(steps * seconds * 1000 / max(ms, 1))))


class Timing(unittest.TestCase):
    def test_formats_and_readings(self):
        # Long enough that the tick readings differ, so their order shows.
        steps = steps_lasting(0.05)
        before = time.time()
        lines = report(str(steps), "2")
        after = time.time()

        elapsed, start, end = readings(lines[1])
        self.assertIn(start, {int32(t) for t in range(int(before), int(after) + 1)})
        self.assertLessEqual(int32(end - start), int(after) - int(before))
        self.assertEqual(float(elapsed), float(int32(end - start)))

        elapsed, start, end = readings(lines[2])
        # Milliseconds since the process started.
        self.assertGreaterEqual(start, 0)
        self.assertGreater(end, start, lines[2])
        self.assertLess(end, (after - before + 1) * 1000)
        self.assertEqual(elapsed, f"{(end - start) / 1000.0:.2f}")

    @unittest.skipIf(SLOW_EMULATOR, "valgrind's start-up alone outlasts a second")
    def test_calendar_readings_across_a_second_boundary(self):
        # A run whose process straddles a whole second, started so that the
        # middle of the process falls on it: from the clock readings around
        # it follow the second its start reading must show and the seconds
        # its end reading may show, and they differ. That needs the sum to
        # outlast the process's start and exit (an emulator's take long), so
        # the run is lengthened until it does; a run the scheduler delays so
        # much that the ranges overlap is tried again.
        steps = steps_lasting(0.6)
        for _ in range(6):
            began = time.time()
            _, start_ms, end_ms = readings(report(str(steps), "1")[2])
            wall = time.time() - began
            overhead = wall - int32(end_ms - start_ms) / 1000.0
            if wall < 4 * overhead and steps < 2**31 - 1:
                steps = min(2**31 - 1, 2 * steps)
                continue
            time.sleep(1.0 - (time.time() + wall / 2) % 1.0)
            launch = time.time()
            lines = report(str(steps), "1")
            after = time.time()
            _, start_ms, end_ms = readings(lines[2])
            run_s = int32(end_ms - start_ms) / 1000.0
            # Both calendar readings lie within a few milliseconds of the tick readings.
            start_range = range(int(launch), int(after - run_s + 0.01) + 1)
            end_range = range(int(launch + run_s - 0.01), int(after) + 1)
            if start_range[-1] < end_range[0]:
                break
        else:
            self.fail(f"no run of {steps} steps crossed a second boundary cleanly")
        elapsed, start, end = readings(lines[1])
        self.assertIn(start, [int32(t) for t in start_range], lines[1])
        self.assertIn(end, [int32(t) for t in end_range], lines[1])
        self.assertEqual(float(elapsed), float(int32(end - start)), lines[1])

    @unittest.skipIf(SLOW_EMULATOR, "too slow under valgrind")
    def test_tick_line_is_elapsed_time_not_processor_time(self):
        # Processor time summed over four busy threads would come to several
        # times the run's wall time.
        began = time.monotonic()
        lines = report("1000000000", "4")
        wall = time.monotonic() - began
        elapsed = float(TIMING.fullmatch(lines[2]).group(1))
        self.assertLessEqual(elapsed, wall + 0.011, lines[2])


class Usage(unittest.TestCase):
    def test_missing_arguments_print_usage(self):
        for args in ([], ["1000"]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "usage: pibench STEPS THREADS" + EOL)


@unittest.skipIf(WINDOWS, "needs Linux's /dev/full and file descriptors")
class Failures(unittest.TestCase):
    def test_full_standard_output_is_a_failure(self):
        with open("/dev/full", "w") as full:
            result = run("1000", "4", stdout=full)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "pibench: write error: No space left on device\n")

    def test_closed_standard_output_is_a_failure(self):
        result = run("1000", "4", stdout=None, preexec_fn=lambda: os.close(1))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "pibench: write error: Bad file descriptor\n")


if __name__ == "__main__":
    if not PIBENCH:
        sys.exit("e2e_test.py: set PIBENCH to the pibench binary")
    unittest.main(verbosity=2)
