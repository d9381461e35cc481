"""End-to-end tests of the built pibench binary.

The binary comes from PIBENCH; PIBENCH_EMULATOR (optional, split on spaces)
is put in front of it: Wine for a Windows build, or valgrind. PIBENCH_SYSTEM
names the binary's system (CMake's names: Linux, Windows). PIBENCH_FAKE_LOADAVG
(optional) is a library that, preloaded, makes the 15-minute load average
PIBENCH_FAKE_LOAD, for the OpenMP runtime and pibench alike. PIBENCH_OPENMP
names the runtime (libgomp, or other: LLVM's libomp). What --version must say
comes from CMake: PIBENCH_VERSION (the project's), PIBENCH_COMPILER (its
compiler id and version) and PIBENCH_OPENMP_SPEC (the OpenMP date it found).
"""

import functools
import math
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import launches
from mpi_launch import fake_load

PIBENCH = os.environ.get("PIBENCH", "")
EMULATOR = shlex.split(os.environ.get("PIBENCH_EMULATOR", ""))
TIMEOUT = 300
# valgrind runs pibench some fifty times slower: the long runs are left out.
SLOW_EMULATOR = bool(EMULATOR) and os.path.basename(EMULATOR[0]) == "valgrind"
WINDOWS = os.environ.get("PIBENCH_SYSTEM") == "Windows"
# A Windows console program ends its lines as Windows does.
EOL = "\r\n" if WINDOWS else "\n"

FAKE_LOADAVG = os.environ.get("PIBENCH_FAKE_LOADAVG", "")
QEMU = bool(EMULATOR) and os.path.basename(EMULATOR[0]).startswith("qemu-")
# libgomp takes the 15-minute load off its teams; LLVM's libomp has rules of its own.
LIBGOMP = os.environ.get("PIBENCH_OPENMP", "libgomp") == "libgomp"
HAS_AFFINITY = hasattr(os, "sched_setaffinity")
# The full team, whatever the machine's load: a run whose length depends on
# its team fixes it, or a busy machine's runtime, granting one thread, keeps
# an emulated run going many times longer than its bound.
FULL_TEAM = {"load": 0} if FAKE_LOADAVG else {}

LINE1 = re.compile(r"The value of PI is (.{15})")
# Where a team may shrink (a busy machine, more threads than processors),
# pibench says so on standard error and the report stands.
TEAM_WARNING = re.compile(r"pibench: warning: \d+ of the \d+ threads asked ran[ :][^\r\n]*")
TIMING = re.compile(r"The time to calculate PI was (\d+\.\d\d) seconds \((-?\d+), (-?\d+)\)")
# An argument read otherwise than typed gets one note, before the run.
NOTE = re.compile(r'pibench: note: (STEPS|THREADS) "[^\r\n]*" '
                  r'(was read as|is past -?\d+ and was read as) -?\d+')


def run(*args, load=None, cpus=None, **kwargs):
    """Runs pibench; `load` fakes the 15-minute load average, `cpus` is the
    set of processors it may use."""
    cmd = EMULATOR + [PIBENCH, *args]
    if load is not None:
        # The fake load makes libgomp's machine quiet; libomp's is quiet when it
        # counts only its own threads.
        base = dict(kwargs.get("env") or os.environ, KMP_DYNAMIC_MODE="thread_limit")
        env = fake_load(base, FAKE_LOADAVG, load)
        if QEMU:
            # Preloaded into the emulated program, not into the emulator.
            env.pop("LD_PRELOAD")
            if "LD_PRELOAD" in base:
                env["LD_PRELOAD"] = base["LD_PRELOAD"]
            cmd = [EMULATOR[0], "-E", f"LD_PRELOAD={FAKE_LOADAVG}", *EMULATOR[1:], PIBENCH, *args]
        kwargs["env"] = env
    if cpus is not None:
        kwargs["preexec_fn"] = lambda: os.sched_setaffinity(0, cpus)
    kwargs.setdefault("stdout", subprocess.PIPE)
    # Bytes, not text, so that line ends arrive as written.
    result = launches.run(cmd, TIMEOUT, stderr=subprocess.PIPE, **kwargs)
    result.stdout = result.stdout.decode() if result.stdout is not None else None
    result.stderr = result.stderr.decode()
    return result


def stderr_is_notes_and_warning(stderr):
    """Whether stderr holds nothing but notes on the arguments and, where the
    team shrank, its warning."""
    lines = stderr.split(EOL)
    if lines.pop() != "":
        return stderr == ""
    if lines and TEAM_WARNING.fullmatch(lines[-1]):
        lines.pop()
    return all(NOTE.fullmatch(line) for line in lines)


def report(*args, **kwargs):
    """Runs a successful pibench and returns its three lines; standard error
    holds nothing but notes on the arguments and, where the team shrank, its
    warning."""
    result = run(*args, **kwargs)
    if result.returncode != 0 or not stderr_is_notes_and_warning(result.stderr):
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
        line = report("99999999999", str(os.cpu_count() or 2), **FULL_TEAM)[0]
        value = float(LINE1.fullmatch(line).group(1))
        self.assertAlmostEqual(value, math.pi, delta=1e-9)


class Load(unittest.TestCase):
    @unittest.skipIf(SLOW_EMULATOR, "too slow under valgrind")
    def test_estimate_holds_on_a_busy_machine(self):
        # Every processor busy while pibench asks for a team of twice their
        # number: whatever team the runtime grants, every block is added once.
        # At most a second of one thread's work, which a team of one, on an
        # emulator, beside the spinners, can still finish.
        steps = min(10**8, steps_lasting(1.0))
        procs = os.cpu_count() or 2
        spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                    for _ in range(procs)]
        try:
            line = report(str(steps), str(2 * procs))[0]
        finally:
            for spinner in spinners:
                spinner.kill()
                spinner.wait()
        value = float(LINE1.fullmatch(line).group(1))
        self.assertAlmostEqual(value, math.pi, delta=1e-9)


def two_processors():
    """Two processors this process may use, or None."""
    if not HAS_AFFINITY:
        return None
    mine = sorted(os.sched_getaffinity(0))
    return set(mine[:2]) if len(mine) >= 2 else None


@unittest.skipUnless(HAS_AFFINITY, "needs processor affinity to fix the processors")
class TeamWarning(unittest.TestCase):
    """The team that ran against the one asked, with the processors fixed by
    affinity and the load by the preloaded fake: the warning's text, and a
    report that stays as it is."""

    def check(self, args, stderr, **kwargs):
        result = run(*args, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.split(EOL)
        self.assertEqual(len(lines), 4, result.stdout)
        self.assertEqual(lines[0], "The value of PI is  3.141592736923")
        self.assertRegex(lines[1], TIMING)
        self.assertRegex(lines[2], TIMING)
        self.assertEqual(lines[3], "")
        if isinstance(stderr, re.Pattern):
            self.assertRegex(result.stderr, stderr)
        else:
            self.assertEqual(result.stderr, stderr.replace("\n", EOL))

    @unittest.skipIf(not FAKE_LOADAVG or WINDOWS, "no fake load average for this platform")
    def test_each_cause_with_a_fake_load(self):
        two = two_processors()
        if two is None:
            self.skipTest("needs two processors")
        beyond_two = ("pibench: warning: 1 of the 4 threads asked ran: with dynamic adjustment "
                      "on, the OpenMP runtime takes the 15-minute load average (1.00) plus 0.1, "
                      "rounded down (1), off the 2 processors the process may use, fewer than the 4 threads "
                      "asked\n")
        load_rule = [
            # libgomp takes floor(load + 0.1) threads: none at 0.85, one at 0.9
            (["1000", "2"], 0.85, two, ""),
            (["1000", "2"], 0.9, two,
             "pibench: warning: 1 of the 2 threads asked ran: with dynamic adjustment on, the "
             "OpenMP runtime takes the 15-minute load average (0.90) plus 0.1, rounded down (1), "
             "off the 2 threads asked\n"),
            (["1000", "4"], 1.0, two, beyond_two),
        ]
        cases = (load_rule if LIBGOMP else []) + [
            # a quiet machine with enough processors says nothing
            (["1000", "2"], 0, two, ""),
            (["1000", "4"], 0, {min(two)},
             "pibench: warning: 1 of the 4 threads asked ran: more threads were asked than the "
             "1 processor the process may use, and the OpenMP runtime grants no more threads "
             "than processors\n"),
            # a request below 1 stands for one thread
            (["1000", "0"], 0, two, ""),
            (["1000", "-3"], 5, two, ""),
        ]
        for args, load, cpus, stderr in cases:
            with self.subTest(args=args, load=load, cpus=sorted(cpus)):
                self.check(args, stderr, load=load, cpus=cpus)

    @unittest.skipIf(not FAKE_LOADAVG or WINDOWS, "no fake load average for this platform")
    def test_a_limit_it_cannot_explain(self):
        two = two_processors()
        if two is None:
            self.skipTest("needs two processors")
        env = dict(os.environ, OMP_THREAD_LIMIT="1")
        self.check(["1000", "2"],
                   "pibench: warning: 1 of the 2 threads asked ran on 2 processors: the OpenMP "
                   "runtime granted no more, for a reason it does not say (a thread limit such "
                   "as OMP_THREAD_LIMIT, or its own dynamic adjustment)\n", load=0, cpus=two,
                   env=env)

    def test_more_threads_than_processors_under_the_real_load(self):
        # One processor: the team of one is its doing, whatever the load.
        mine = sorted(os.sched_getaffinity(0))
        self.check(["1000", "4"],
                   "pibench: warning: 1 of the 4 threads asked ran: more threads were asked than "
                   "the 1 processor the process may use, and the OpenMP runtime grants no more "
                   "threads than processors\n", cpus={mine[0]})

    @unittest.skipIf(LIBGOMP or WINDOWS, "LLVM's libomp counts the threads running")
    def test_libomp_counts_the_threads_running(self):
        # Two spinners on the machine, runnable, leave pibench nothing of two
        # processors under libomp's default mode, load_balance: it grants the
        # processors less the threads running, and at least one.
        two = two_processors()
        if two is None:
            self.skipTest("needs two processors")
        spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                     preexec_fn=lambda: os.sched_setaffinity(0, two))
                    for _ in range(2)]
        try:
            for spinner in spinners:
                wait_until_running(spinner.pid)
            env = {k: v for k, v in os.environ.items() if k != "KMP_DYNAMIC_MODE"}
            self.check(["1000", "2"],
                       "pibench: warning: 1 of the 2 threads asked ran: with dynamic adjustment "
                       "on, LLVM's OpenMP runtime grants fewer threads than asked when the "
                       "machine already runs many: it counts the threads running there "
                       "(KMP_DYNAMIC_MODE=load_balance, its default)\n", cpus=two, env=env)
        finally:
            for spinner in spinners:
                spinner.kill()
                spinner.wait()


def wait_until_running(pid):
    """Waits until the process is runnable (state R), as libomp counts it."""
    for _ in range(3000):
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "R":
                return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} never ran")


def readings(line):
    """The elapsed text and the start and end readings of a timing line."""
    match = TIMING.fullmatch(line)
    if match is None:
        raise AssertionError(f"not a timing line: {line!r}")
    return match.group(1), int(match.group(2)), int(match.group(3))


@functools.cache
def one_thread_calibration():
    """A step count and its one-thread run's milliseconds on this build (and
    emulator), at least 20 ms unless the largest count runs faster. The
    quicker of two runs: a busy scheduler makes a run slow, never fast."""
    steps = 10**6
    while True:
        _, start, end = readings(report(str(steps), "1")[2])
        ms = int32(end - start)
        if ms >= 20 or steps == 2**31 - 1:
            _, start, end = readings(report(str(steps), "1")[2])
            return steps, min(ms, int32(end - start))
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
        # outlast the process's start and exit (an emulator's take long, and
        # so do a busy machine's), so each try that falls short lengthens the
        # run from what that try measured; a run the scheduler delays so much
        # that the ranges overlap is tried again.
        steps = steps_lasting(0.6)
        began = time.time()
        report(str(steps), "1")
        wall = time.time() - began
        tries = []
        for _ in range(12):
            time.sleep(1.0 - (time.time() + wall / 2) % 1.0)
            launch = time.time()
            lines = report(str(steps), "1")
            after = time.time()
            _, start_ms, end_ms = readings(lines[2])
            run_s = int32(end_ms - start_ms) / 1000.0
            wall = after - launch
            # Both calendar readings lie within a few milliseconds of the tick readings.
            start_range = range(int(launch), int(after - run_s + 0.01) + 1)
            end_range = range(int(launch + run_s - 0.01), int(after) + 1)
            tries.append(f"{steps} steps: launched {launch:.3f}, ran {run_s:.3f} s, "
                         f"ended {after:.3f}")
            if start_range[-1] < end_range[0]:
                break
            # An emulator whose start and exit outlast even the longest run
            # (Wine's, four at a time, against the widest lanes' 2^31 - 1
            # steps): the readings can still be held to the process's life.
            if steps == 2**31 - 1 and run_s < wall - run_s and len(tries) >= 3:
                break
            # A calibration that the scheduler slowed leaves the run too short
            # to hold the boundary between its start-up and its exit.
            if (run_s < 0.6 or run_s < 4 * (wall - run_s)) and steps < 2**31 - 1:
                steps = min(2**31 - 1, 2 * steps)
                wall += run_s
        else:
            self.fail("no run crossed a second boundary cleanly:\n" + "\n".join(tries))
        elapsed, start, end = readings(lines[1])
        self.assertIn(start, [int32(t) for t in start_range], lines[1])
        self.assertIn(end, [int32(t) for t in end_range], lines[1])
        self.assertEqual(float(elapsed), float(int32(end - start)), lines[1])

    @unittest.skipIf(SLOW_EMULATOR, "too slow under valgrind")
    def test_tick_line_is_elapsed_time_not_processor_time(self):
        # Processor time summed over four busy threads, of half a second each,
        # would come to several times the run's wall time.
        steps = min(2**31 - 1, 4 * steps_lasting(0.5))
        began = time.monotonic()
        lines = report(str(steps), "4", **FULL_TEAM)
        wall = time.monotonic() - began
        elapsed = float(TIMING.fullmatch(lines[2]).group(1))
        self.assertLessEqual(elapsed, wall + 0.011, lines[2])


class Notes(unittest.TestCase):
    """An argument read otherwise than typed: one note each on stderr, and
    the report and status of the run as typed would read."""

    def test_notes_for_a_table_of_arguments(self):
        cases = [
            # what was typed, what the same run reads, and the notes
            (["1e9", "1"], ["1", "1"], ['STEPS "1e9" was read as 1']),
            (["1000.9", "1"], ["1000", "1"], ['STEPS "1000.9" was read as 1000']),
            (["abc", "1"], ["0", "1"], ['STEPS "abc" was read as 0']),
            (["", "1"], ["0", "1"], ['STEPS "" was read as 0']),
            (["1000", "99999999999"], ["1000", "2147483647"],
             ['THREADS "99999999999" is past 2147483647 and was read as 2147483647']),
            (["1000", "-99999999999"], ["1000", "-2147483648"],
             ['THREADS "-99999999999" is past -2147483648 and was read as -2147483648']),
            # a long argument is quoted to its 60th character
            (["1000", "9" * 1000], ["1000", "2147483647"],
             [f'THREADS "{"9" * 60}\u2026" is past 2147483647 and was read as 2147483647']),
            (["-99999999999", "1"], ["-2147483648", "1"],
             ['STEPS "-99999999999" is past -2147483648 and was read as -2147483648']),
            (["7x", "1y"], ["7", "1"], ['STEPS "7x" was read as 7', 'THREADS "1y" was read as 1']),
            # plain numbers, with the white space and sign the grammar allows, and a
            # script's trailing newline: nothing
            (["  42", "+1"], ["42", "1"], []),
            (["-5", "1"], ["-5", "1"], []),
            (["1000\n", "1 "], ["1000", "1"], []),
            (["-2147483648", "1"], None, []),
            (["1000", "2147483647"], None, []),
        ]
        for args, same, notes in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.split(EOL)
                self.assertEqual(len(lines), 4, result.stdout)
                if same is not None:
                    self.assertEqual(lines[0], report(*same)[0])
                self.assertRegex(lines[1], TIMING)
                self.assertRegex(lines[2], TIMING)
                stderr = result.stderr.split(EOL)
                # The notes come first, then a warning where the team shrank.
                self.assertEqual(stderr[:len(notes)], [f"pibench: note: {n}" for n in notes])
                rest = [line for line in stderr[len(notes):] if line]
                self.assertLessEqual(len(rest), 1, result.stderr)
                if rest:
                    self.assertRegex(rest[0], TEAM_WARNING)

    @unittest.skipIf(WINDOWS, "needs Linux's /dev/full")
    def test_a_write_error_keeps_its_status_beside_a_note(self):
        with open("/dev/full", "w") as full:
            result = run("1000x", "1", stdout=full)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, 'pibench: note: STEPS "1000x" was read as 1000\n'
                                        "pibench: write error: No space left on device\n")


VERSION_LINE = re.compile(r"(\S+) (\S+)(?: \(git ([0-9a-f]+(?:-\d+-g[0-9a-f]+)?(?:-dirty)?|"
                          r"[^()\s]+)\))?")
VARIANTS = ["AVX-512 lanes", "AVX2 lanes", "SSE2 lanes", "plain loop"]


class Version(unittest.TestCase):
    def version(self):
        result = run("--version")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        lines = result.stdout.split(EOL)
        self.assertEqual(lines[-1], "", result.stdout)
        return lines[:-1]

    def test_version_lines(self):
        lines = self.version()
        self.assertEqual(len(lines), 4, lines)
        match = VERSION_LINE.fullmatch(lines[0])
        self.assertIsNotNone(match, lines[0])
        self.assertEqual(match.group(1), "pibench")
        if os.environ.get("PIBENCH_VERSION"):
            self.assertEqual(match.group(2), os.environ["PIBENCH_VERSION"])
        keys = [line.split(": ", 1)[0] for line in lines[1:]]
        self.assertEqual(keys, ["compiler", "OpenMP runtime", "block sum"])
        values = dict(line.split(": ", 1) for line in lines[1:])

        # The compiler as CMake found it: GNU 12.2.0 is "GCC 12.2.0".
        compiler = os.environ.get("PIBENCH_COMPILER", "").split()
        if len(compiler) == 2:
            name = {"GNU": "GCC", "Clang": "Clang"}.get(compiler[0], compiler[0])
            self.assertEqual(values["compiler"], f"{name} {compiler[1]}")

        spec = os.environ.get("PIBENCH_OPENMP_SPEC") or r"\d+"
        if LIBGOMP:
            # libgomp comes with GCC: its version is the compiler's.
            gcc = re.escape(values["compiler"].removeprefix("GCC "))
            self.assertRegex(values["OpenMP runtime"], rf"\Alibgomp {gcc} \(OpenMP {spec}\)\Z")
        else:
            # libomp's own version is a fixed 5.0.20140926: the file loaded says
            # which ran.
            runtime = re.fullmatch(rf"LLVM libomp (/\S+) \(OpenMP {spec}\)",
                                   values["OpenMP runtime"])
            self.assertIsNotNone(runtime, values["OpenMP runtime"])
            self.assertTrue(os.path.isfile(runtime.group(1)), runtime.group(1))
            self.assertFalse(os.path.islink(runtime.group(1)), runtime.group(1))
            self.assertRegex(os.path.basename(runtime.group(1)), r"\Alibomp[-.]")

        # The variant run and those built: x86 builds have the lanes.
        block = re.fullmatch(r"(.+) \(this build has: (.+)\)", values["block sum"])
        self.assertIsNotNone(block, values["block sum"])
        built = block.group(2).split(", ")
        x86 = any(v == "SSE2 lanes" for v in built)
        self.assertEqual(built, VARIANTS if x86 else ["plain loop"])
        self.assertIn(block.group(1), built)
        if x86 and not EMULATOR and os.path.exists("/proc/cpuinfo"):
            with open("/proc/cpuinfo") as f:
                flags = next((line.split(":", 1)[1].split() for line in f
                              if line.startswith("flags")), [])
            widest = "AVX2 lanes" if "avx2" in flags else "SSE2 lanes"
            if "avx512f" in flags and "avx512dq" in flags:
                widest = "AVX-512 lanes"
            self.assertEqual(block.group(1), widest)

    @unittest.skipIf(LIBGOMP or WINDOWS or EMULATOR, "names libomp's file on Linux")
    def test_version_names_the_libomp_file_loaded(self):
        # A copy of the library, found through a link ahead of the build's
        # own run path: --version names the copy, its link resolved.
        loaded = dict(line.split(": ", 1) for line in self.version()[1:])["OpenMP runtime"]
        library = re.fullmatch(r"LLVM libomp (/\S+) \(OpenMP \d+\)", loaded).group(1)
        with tempfile.TemporaryDirectory() as scratch:
            scratch = os.path.realpath(scratch)
            os.mkdir(os.path.join(scratch, "copy"))
            os.mkdir(os.path.join(scratch, "lib"))
            copy = os.path.join(scratch, "copy", os.path.basename(library))
            shutil.copy(library, copy)
            for name in ("libomp.so.5", "libomp.so"):
                os.symlink(copy, os.path.join(scratch, "lib", name))
            env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(scratch, "lib"))
            result = run("--version", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"\nOpenMP runtime: LLVM libomp {copy} (OpenMP ", result.stdout)

    def test_version_with_a_second_argument_is_a_run(self):
        # --version is then a step count with no number: 0 steps, a NaN.
        result = run("--version", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, 'pibench: note: STEPS "--version" was read as 0' + EOL)
        lines = result.stdout.split(EOL)
        self.assertEqual(len(lines), 4, result.stdout)
        self.assertTrue(math.isnan(float(LINE1.fullmatch(lines[0]).group(1))), lines[0])
        self.assertRegex(lines[1], TIMING)

    def test_only_version_alone_is_version(self):
        for args in (["--Version"], ["-version"], ["--version "]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "usage: pibench STEPS THREADS" + EOL)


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
    # One thread, so that a busy machine's team warning cannot join the error.
    def test_full_standard_output_is_a_failure(self):
        with open("/dev/full", "w") as full:
            result = run("1000", "1", stdout=full)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "pibench: write error: No space left on device\n")

    def test_closed_standard_output_is_a_failure(self):
        result = run("1000", "1", stdout=None, preexec_fn=lambda: os.close(1))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "pibench: write error: Bad file descriptor\n")


if __name__ == "__main__":
    if not PIBENCH:
        sys.exit("e2e_test.py: set PIBENCH to the pibench binary")
    launches.main()
