"""Tests of tools/scaling-report against a fake pibench that prints known lines."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

TOOL = Path(__file__).resolve().parent.parent / "tools" / "scaling-report"

# Milliseconds the fake reports, per thread count, for the timed runs in
# order; its warm-up run reports 99999 and must not count.
FAKE = textwrap.dedent("""\
    #!{python}
    import json, os, sys
    state = os.environ["FAKE_STATE"]
    mode = os.environ.get("FAKE_MODE", "ok")
    steps, threads = sys.argv[1], int(sys.argv[2])
    with open(os.path.join(state, "calls"), "a") as f:
        f.write(f"{{steps}} {{threads}}\\n")
    if mode == "fail":
        sys.stderr.write("boom\\n")
        sys.exit(3)
    if mode == "garbage":
        print("hello")
        sys.exit(0)
    times = {{1: [4000, 4100, 3900, 4050, 3950], 2: [2000, 2100, 1900, 2000, 2000],
             4: [1250, 1000, 1300, 1250, 1200]}}
    counter = os.path.join(state, f"runs-{{threads}}")
    done = int(open(counter).read()) if os.path.exists(counter) else 0
    open(counter, "w").write(str(done + 1))
    ms = 99999 if done == 0 else times[threads][(done - 1) % 5]
    start = 17
    print("The value of PI is  3.141592653590")
    print("The time to calculate PI was 4.00 seconds (1797599260, 1797599264)")
    print(f"The time to calculate PI was {{ms / 1000:.2f}} seconds ({{start}}, {{start + ms}})")
""")

TABLE = (
    "threads   median s      min s      max s  speedup  efficiency\n"
    "      1      4.000      3.900      4.100     1.00     100.0%\n"
    "      2      2.000      1.900      2.100     2.00     100.0%\n"
    "      4      1.250      1.000      1.300     3.20      80.0%\n"
)

CSV = (
    "threads,median_s,min_s,max_s,speedup,efficiency\n"
    "1,4.000,3.900,4.100,1.000,1.000\n"
    "2,2.000,1.900,2.100,2.000,1.000\n"
    "4,1.250,1.000,1.300,3.200,0.800\n"
)


class ScalingReport(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="scaling-report-test-"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.state = self.dir / "state"
        self.state.mkdir()
        self.out = self.dir / "out"
        self.fake = self.dir / "pibench"
        self.fake.write_text(FAKE.format(python=sys.executable))
        self.fake.chmod(0o755)

    def run_tool(self, *args, mode="ok", path=None):
        env = dict(os.environ, FAKE_STATE=str(self.state), FAKE_MODE=mode)
        if path is not None:
            env["PATH"] = path
        cmd = [sys.executable, str(TOOL), "--pibench", str(self.fake), "--out", str(self.out),
               *args]
        return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=60)

    def calls(self):
        return (self.state / "calls").read_text().splitlines()

    def test_table_csv_and_plot(self):
        result = self.run_tool("--steps", "1000", "--threads", "1,2,4", "--repeat", "5")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, TABLE)
        self.assertEqual((self.out / "scaling.csv").read_bytes().decode(), CSV)
        # One warm-up and five timed runs per count, in order, with the steps.
        self.assertEqual(self.calls(), ["1000 1"] * 6 + ["1000 2"] * 6 + ["1000 4"] * 6)
        self.assertIn("4 thread(s): run 5/5: 1.200 s", result.stderr)
        if shutil.which("gnuplot") is None and not os.environ.get("CI"):
            self.skipTest("gnuplot is not installed")
        png = self.out / "scaling.png"
        self.assertTrue(png.exists(), result.stderr)
        self.assertEqual(png.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_without_gnuplot_still_writes_table_and_csv(self):
        empty = self.dir / "empty-path"
        empty.mkdir()
        result = self.run_tool("--threads", "1,2,4", path=str(empty))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, TABLE)
        self.assertEqual((self.out / "scaling.csv").read_bytes().decode(), CSV)
        self.assertFalse((self.out / "scaling.png").exists())
        self.assertIn("apt-get install gnuplot-nox", result.stderr)

    def test_one_thread_is_always_measured(self):
        result = self.run_tool("--threads", "4,2", "--repeat", "1", "--steps", "7")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.calls(), ["7 1", "7 1", "7 2", "7 2", "7 4", "7 4"])
        self.assertEqual(len(result.stdout.splitlines()), 4)

    def test_errors(self):
        cases = [
            ("fail", [], "boom"),
            ("garbage", [], "cannot read the output"),
            ("ok", ["--pibench", "/nonexistent/pibench"], "cannot run /nonexistent/pibench"),
        ]
        for mode, extra, message in cases:
            with self.subTest(mode=mode, extra=extra):
                result = self.run_tool("--threads", "1,2", *extra, mode=mode)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse((self.out / "scaling.csv").exists())

    def test_bad_arguments(self):
        for args in (["--threads", "a,b"], ["--threads", "0,2"], ["--repeat", "0"]):
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 2)
                self.assertFalse((self.state / "calls").exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
