"""The JUBE benchmark that cmake --install puts in share/jube, run with
Debian's jube as a site runs it: `jube run`, `jube analyse`, `jube result`.
Its tables must say what the runs' own output says: each row's team (from
pibench's warning), the median of line 3's readings, and the speedup and
efficiency over the one-thread (or one-rank) row, none for a short team.

Usage: jube_test.py CMAKE BUILD_DIR
PIBENCH_FAKE_LOADAVG names the preloaded load average that makes the
machine look quiet, so that teams are what the processors allow. Needs jube:
without it the test skips (exit 77), and on CI it fails instead.
"""

import csv
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mpi_launch import mpi_environment, quiet_machine  # noqa: E402

CMAKE, BUILD_DIR = sys.argv[1:3] if len(sys.argv) >= 3 else ("", "")
FAKE_LOADAVG = os.environ.get("PIBENCH_FAKE_LOADAVG", "")
REPEAT = 3
# A one-thread run this long has readings that no row's median rounds to 0.
TARGET_MS = 100
NOT_DRAWN = "\u2014"
TICK_LINE = re.compile(r"The time to calculate PI was \d+\.\d\d seconds \((-?\d+), (-?\d+)\)")
SHORT_TEAM = re.compile(r"^pibench: warning: (\d+) of the \d+ threads asked ran", re.MULTILINE)
SHORT_RANK = re.compile(r"\brank \d+: (\d+) on \d+ processors?\b")


def processors():
    return len(os.sched_getaffinity(0))


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)


def calibrated_steps(pibench, env):
    """Steps for a one-thread run of about TARGET_MS, from measured runs."""
    steps = 1_000_000
    while True:
        out = run([pibench, str(steps), "1"], env=env).stdout.splitlines()
        begin, end = map(int, TICK_LINE.fullmatch(out[2]).groups())
        if end - begin >= 10 or steps >= 2**31 - 1:
            return min(2**31 - 1, max(steps, steps * TARGET_MS // max(end - begin, 1)))
        steps *= 10


def runs_of(stdout):
    """Each run's line 1 and line 3's seconds, from its readings."""
    lines = stdout.splitlines()
    assert len(lines) % 3 == 0, stdout
    runs = []
    for k in range(0, len(lines), 3):
        begin, end = map(int, TICK_LINE.fullmatch(lines[k + 2]).groups())
        runs.append((lines[k], ((end - begin) % 2**32) / 1000))
    return runs


def table(output):
    rows = list(csv.reader(output.splitlines()))
    heads = rows[0]
    return [dict(zip(heads, row)) for row in rows[1:] if row]


class Jube(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="pibench-jube-"))
        prefix = cls.scratch / "prefix"
        installed = run([CMAKE, "--install", BUILD_DIR, "--prefix", str(prefix)])
        if installed.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{installed.stderr}")
        cls.benchmark = prefix / "share" / "jube" / "pibench.yaml"
        env = quiet_machine(mpi_environment(), FAKE_LOADAVG)
        env["PATH"] = f"{prefix / 'bin'}{os.pathsep}{env['PATH']}"
        cls.processors = processors()
        # Full teams, and one more thread than processors: a short team.
        cls.threads = [1, 2, cls.processors + 1]
        cls.ranks = [1, 2]
        cls.mpi = shutil.which("pibench-mpi", path=env["PATH"]) is not None
        env.update(PIBENCH_STEPS=str(calibrated_steps(str(prefix / "bin" / "pibench"), env)),
                   PIBENCH_REPEAT=str(REPEAT),
                   PIBENCH_THREADS=",".join(map(str, cls.threads)),
                   PIBENCH_RANKS=",".join(map(str, cls.ranks)),
                   MPIRUN_FLAGS="--oversubscribe",
                   # The benchmark writes where jube runs, as a shell says it.
                   PWD=str(cls.scratch))
        cls.env = env
        cls.ran = run(["jube", "run", "--hide-animation", "-e", str(cls.benchmark)],
                      cwd=cls.scratch, env=env)
        cls.out = cls.scratch / "pibench_run"
        cls.analysed = run(["jube", "analyse", str(cls.out)], cwd=cls.scratch, env=env)
        cls.tables = {name: run(["jube", "result", str(cls.out), "-o", name, "-s", "csv"],
                                cwd=cls.scratch, env=env) for name in ("threads", "ranks")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def workpackages(self, step, key):
        """Each workpackage of the step: its count (threads or ranks) and its
        output, from JUBE's own record of them."""
        benchmark = self.out / "000000"
        found = {}
        for wp in ET.parse(benchmark / "workpackages.xml").getroot():
            if wp.find("step").text != step:
                continue
            selection = {p.get("name"): p.find("selection").text
                         for p in wp.find("parameterset")}
            work = benchmark / f"{int(wp.get('id')):06d}_{step}" / "work"
            found[int(selection[key])] = ((work / "stdout").read_text(),
                                          (work / "stderr").read_text())
        return found

    def expected_rows(self, step, key, counts, team_of, asked):
        """The table's rows as the runs' own output gives them."""
        outputs = self.workpackages(step, key)
        self.assertEqual(sorted(outputs), counts)
        medians, rows = {}, []
        for count in counts:
            stdout, stderr = outputs[count]
            runs = runs_of(stdout)
            self.assertEqual(len(runs), REPEAT, stdout)
            medians[count] = statistics.median(t for _, t in runs)
            self.assertGreater(medians[count], 0, stdout)
            teams = team_of(stderr)
            team = min(teams) if teams else asked(count)
            rows.append((count, team, runs[0][0].split()[-1]))
        expected = []
        for count, team, line_1 in rows:
            full = team == asked(count)
            speedup = medians[counts[0]] / medians[count]
            expected.append({
                key: str(count), "team": f"{team}{'' if full else '*'}",
                "median s": f"{medians[count]:.3f}",
                "speedup": f"{speedup:.2f}" if full else NOT_DRAWN,
                "efficiency": f"{100 * speedup / count:.1f}%" if full else NOT_DRAWN,
                "runs": str(REPEAT), "line 1": line_1})
        return expected

    def test_the_steps_ran_and_were_analysed(self):
        self.assertEqual(self.ran.returncode, 0, self.ran.stdout + self.ran.stderr)
        self.assertEqual(self.analysed.returncode, 0, self.analysed.stderr)

    def test_thread_table_is_the_runs_own(self):
        result = self.tables["threads"]
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = table(result.stdout)
        expected = self.expected_rows(
            "threads", "threads", self.threads,
            lambda err: [int(n) for n in SHORT_TEAM.findall(err)], lambda count: count)
        self.assertEqual(rows, expected)
        # The machine looked quiet: the processors alone bound the teams.
        self.assertEqual([r["team"].rstrip("*") for r in rows],
                         [str(min(t, self.processors)) for t in self.threads])
        self.assertEqual(rows[-1]["speedup"], NOT_DRAWN)

    def test_rank_table_is_the_runs_own_where_pibench_mpi_is(self):
        result = self.tables["ranks"]
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = table(result.stdout)
        if not self.mpi:
            # Left out, not failed: no pibench-mpi on PATH.
            self.assertEqual(rows, [])
            self.skipTest("pibench-mpi was not built")
        expected = self.expected_rows(
            "ranks", "ranks", self.ranks,
            lambda err: [int(n) for n in SHORT_RANK.findall(err)], lambda count: 1)
        for row in expected:
            row["threads"] = "1"
        self.assertEqual(rows, expected)
        self.assertEqual([r["team"] for r in rows], ["1", "1"])


if __name__ == "__main__":
    if not BUILD_DIR:
        sys.exit("usage: jube_test.py CMAKE BUILD_DIR")
    if shutil.which("jube") is None:
        print("jube_test: needs jube (Debian's jube)", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") else 77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
