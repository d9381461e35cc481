"""The divider probe: its one line, its usage, and a figure that fits a run of
the real block sum on the same processor.

PIBENCH_DIVIDER_PROBE is the probe, PIBENCH the pibench it goes with;
PIBENCH_EMULATOR (optional, split on spaces) runs them, Wine or qemu, where
their times say nothing of this processor; PIBENCH_SYSTEM names their system
(CMake's names: Linux, Windows).
"""

import os
import re
import shlex
import sys
import unittest

import launches

PROBE = os.environ.get("PIBENCH_DIVIDER_PROBE", "")
PIBENCH = os.environ.get("PIBENCH", "")
EMULATOR = shlex.split(os.environ.get("PIBENCH_EMULATOR", ""))
WINDOWS = os.environ.get("PIBENCH_SYSTEM") == "Windows"
EOL = "\r\n" if WINDOWS else "\n"
TIMEOUT = 120

LINE = re.compile(r"divider: (\d+\.\d{3}) ns a term \((.+), (\d+) (lanes?)\)")
# The lanes of each variant, as --version names it.
LANES = {"AVX-512": 8, "AVX2": 4, "SSE2": 2, "plain loop": 1}
TIMING = re.compile(r"The time to calculate PI was \d+\.\d\d seconds \((\d+), (\d+)\)")
# The lanes do the probe's divisions and more, so a term of theirs takes at
# least as long (from 1.05 to 1.6 times here and on a Zen 3), but the two
# loops differ in their divisors and their other work, and a busy machine
# slows one run more than another: the bounds leave room. A time off by the
# lane count, lost divisions, or a narrower divider than the lanes' (SSE2's
# on a Zen 4: 1.9 times the AVX-512 lanes' time a term) fall outside.
AT_MOST_THE_BLOCK_SUM_BY = 1.5
AT_LEAST_THE_BLOCK_SUM_OVER = 8.0


def run(command, cpu=None):
    preexec = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    result = launches.run(EMULATOR + command, TIMEOUT, capture_output=True, preexec_fn=preexec)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def probe(cpu=None):
    """The probe's figure in ns a term, and its variant and lanes."""
    status, out, err = run([PROBE], cpu)
    if status != 0 or err != "" or not out.endswith(EOL) or out.count(EOL) != 1:
        raise AssertionError(f"the probe gave status {status}, stdout {out!r}, stderr {err!r}")
    found = LINE.fullmatch(out[:-len(EOL)])
    if found is None:
        raise AssertionError(f"not the probe's line: {out!r}")
    lanes = int(found.group(3))
    if found.group(4) != ("lane" if lanes == 1 else "lanes"):
        raise AssertionError(f"{found.group(3)} {found.group(4)}: {out!r}")
    return float(found.group(1)), found.group(2), lanes


def block_sum_seconds(steps, cpu):
    """pibench's own time for steps on one thread, in seconds (ms resolution)."""
    status, out, err = run([PIBENCH, str(steps), "1"], cpu)
    if status != 0:
        raise AssertionError(f"pibench {steps} 1: status {status}: {err}")
    start, end = TIMING.fullmatch(out.split(EOL)[2]).groups()
    return (int(end) - int(start)) / 1000


class Probe(unittest.TestCase):
    def test_prints_one_line_naming_the_variant_pibench_uses(self):
        figure, name, lanes = probe()
        self.assertGreater(figure, 0.0)
        self.assertEqual(LANES.get(name), lanes, name)
        status, out, _ = run([PIBENCH, "--version"])
        self.assertEqual(status, 0)
        chosen = re.search(r"^block sum: (.+?) \(this build has", out, re.M).group(1)
        self.assertEqual(chosen, name if name == "plain loop" else f"{name} lanes")

    def test_help_and_usage(self):
        status, out, err = run([PROBE, "--help"])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("usage: pibench-divider-probe" + EOL), out)
        for args in (["x"], ["--help", "x"], ["--seconds", "1"], [""]):
            with self.subTest(args=args):
                status, out, err = run([PROBE, *args])
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("usage: pibench-divider-probe" + EOL), err)

    @unittest.skipIf(EMULATOR, "an emulated or translated run's times are not this processor's")
    @unittest.skipUnless(hasattr(os, "sched_setaffinity"), "pins both runs to one processor")
    def test_figure_fits_the_block_sum_on_the_same_processor(self):
        cpu = min(os.sched_getaffinity(0))
        # About 0.3 s of block sum, from a measured run.
        steps = 100_000_000
        seconds = block_sum_seconds(steps, cpu)
        steps = min(2147483647, int(steps * 0.3 / max(seconds, 0.001)))
        # Each side's fastest of three, and three tries, on a machine that
        # may be busy.
        tries = []
        for _ in range(3):
            figure = min(probe(cpu)[0] for _ in range(3))
            block = min(block_sum_seconds(steps, cpu) for _ in range(3)) / steps * 1e9
            tries.append(f"probe {figure:.3f} ns, block sum {block:.3f} ns a term")
            if block / AT_LEAST_THE_BLOCK_SUM_OVER <= figure <= block * AT_MOST_THE_BLOCK_SUM_BY:
                return
        self.fail(f"on processor {cpu}, {steps} steps: " + "; ".join(tries))


if __name__ == "__main__":
    if not PROBE or not PIBENCH:
        sys.exit("divider_probe_test.py: set PIBENCH_DIVIDER_PROBE and PIBENCH")
    launches.main()
