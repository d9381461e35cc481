"""The JUBE benchmark that cmake --install puts in share/jube, run with
Debian's jube as a site runs it: `jube run`, `jube analyse`, `jube result`.
Its tables must say what the runs' own output says: each row's team (from
pibench's warning), the median of line 3's readings, and the speedup and
efficiency over the one-thread (or one-rank) row, none for a short team;
and over stand-ins that print readings and teams the test chose (across the
tick's wrap, past 1000 s, short teams that differ from run to run).

Usage: jube_test.py CMAKE BUILD_DIR
PIBENCH_FAKE_LOADAVG names the preloaded load average that makes the
machine look quiet, so that teams are what the processors allow. Needs jube:
without it the test skips (exit 77), and on CI it fails instead.
"""

import csv
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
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


def setUpModule():
    global SCRATCH, PREFIX, BENCHMARK
    SCRATCH = Path(tempfile.mkdtemp(prefix="pibench-jube-"))
    PREFIX = SCRATCH / "prefix"
    installed = run([CMAKE, "--install", BUILD_DIR, "--prefix", str(PREFIX)])
    if installed.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{installed.stderr}")
    BENCHMARK = PREFIX / "share" / "jube" / "pibench.yaml"


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def run_jube(folder, env):
    """jube run, analyse, and result as csv for each table, in folder: the
    three results and the tables' results by name."""
    folder.mkdir()
    # The benchmark writes where jube runs, as a shell says it.
    env = dict(env, PWD=str(folder))
    ran = run(["jube", "run", "--hide-animation", "-e", str(BENCHMARK)], cwd=folder, env=env)
    out = folder / "pibench_run"
    analysed = run(["jube", "analyse", str(out)], cwd=folder, env=env)
    tables = {name: run(["jube", "result", str(out), "-o", name, "-s", "csv"], cwd=folder,
                        env=env) for name in ("threads", "ranks")}
    return ran, analysed, tables


class Jube(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = SCRATCH / "real"
        env = quiet_machine(mpi_environment(), FAKE_LOADAVG)
        env["PATH"] = f"{PREFIX / 'bin'}{os.pathsep}{env['PATH']}"
        cls.processors = processors()
        # Full teams, and one more thread than processors: a short team.
        cls.threads = [1, 2, cls.processors + 1]
        cls.ranks = [1, 2]
        cls.mpi = shutil.which("pibench-mpi", path=env["PATH"]) is not None
        env.update(PIBENCH_STEPS=str(calibrated_steps(str(PREFIX / "bin" / "pibench"), env)),
                   PIBENCH_REPEAT=str(REPEAT),
                   PIBENCH_THREADS=",".join(map(str, cls.threads)),
                   PIBENCH_RANKS=",".join(map(str, cls.ranks)),
                   MPIRUN_FLAGS="--oversubscribe")
        cls.env = env
        cls.ran, cls.analysed, cls.tables = run_jube(cls.scratch, env)
        cls.out = cls.scratch / "pibench_run"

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


# Stand-ins for pibench, pibench-mpi and mpirun that print the readings and
# team warnings a test chose: FAKE_RUNS maps each program, then a count
# (pibench's threads, mpirun's ranks), to its runs in order, the untimed
# first one included, each [begin, end, teams]: the tick readings of line 3
# and each rank's team.
FAKE = textwrap.dedent("""\
    #!{python}
    import json, os, sys
    program = os.path.basename(sys.argv[0])
    if program == "mpirun":
        args = sys.argv[1:]
        ranks = args[args.index("-n") + 1]
        os.environ["FAKE_RANKS"] = ranks
        args = args[args.index("-n") + 2:]
        os.execvp(args[0], args)
    threads = int(sys.argv[2])
    count = os.environ["FAKE_RANKS"] if program == "pibench-mpi" else str(threads)
    state = os.path.join(os.environ["FAKE_STATE"], f"{{program}}-{{count}}")
    done = int(open(state).read()) if os.path.exists(state) else 0
    with open(state, "w") as f:
        f.write(str(done + 1))
    begin, end, teams = json.loads(os.environ["FAKE_RUNS"])[program][count][done]
    short = [(rank, team) for rank, team in enumerate(teams) if team < threads]
    if short and program == "pibench":
        print(f"pibench: warning: {{teams[0]}} of the {{threads}} threads asked ran: more threads "
              f"were asked than the {{teams[0]}} processors the process may use", file=sys.stderr)
    elif short:
        print(f"pibench-mpi: warning: {{len(short)}} of {{len(teams)}} ranks ran fewer than the "
              f"{{threads}} threads asked (" + "; ".join(
                  f"rank {{rank}}: {{team}} on {{team}} processor{{'s' if team > 1 else ''}}"
                  for rank, team in short) + ")", file=sys.stderr)
    print("The value of PI is  3.141592653590")
    print("The time to calculate PI was 0.00 seconds (1797702173, 1797702173)")
    print(f"The time to calculate PI was {{((end - begin) % 2**32) / 1000:.2f}} seconds "
          f"({{begin}}, {{end}})")
    """)


def across_the_wrap(ms):
    """Readings of a run of ms milliseconds across the 32-bit tick's wrap, as
    pibench prints them: the end smaller than the start."""
    begin = 2**31 - 1 - ms // 2
    return [begin, begin + ms - 2**32]


class ChosenReadings(unittest.TestCase):
    """The benchmark over stand-ins whose readings and teams the test chose:
    the tables must give what the runs said."""

    @classmethod
    def setUpClass(cls):
        folder = SCRATCH / "chosen"
        bin_dir = folder / "bin"
        bin_dir.mkdir(parents=True)
        for name in ("pibench", "pibench-mpi", "mpirun"):
            (bin_dir / name).write_text(FAKE.format(python=sys.executable))
            (bin_dir / name).chmod(0o755)
        (folder / "state").mkdir()
        runs = {
            # threads: a full team, the base; a full team whose runs all cross
            # the wrap; a short team of 3, 2 and 3 threads in its timed runs.
            # The untimed runs, slower and on teams of one, must not count.
            "1": [[0, 900, [1]], [0, 300, [1]], [0, 400, [1]], [0, 500, [1]]],
            "2": [[0, 900, [1]]] + [across_the_wrap(ms) + [[2]] for ms in (100, 300, 200)],
            "4": [[0, 900, [1]], [0, 100, [3]], [0, 50, [2]], [0, 80, [3]]],
        }
        rank_runs = {
            # ranks of 4 threads: the base, runs past 1000 s whose readings
            # keep their milliseconds; ranks short by 1 and 0 threads, 2 and
            # 1, 0 and 1 (the smallest team 2), across the wrap.
            "1": [[0, 900, [4]]] + [[0, ms, [4]] for ms in (1234567, 1234667, 1234767)],
            "2": [[0, 900, [1, 1]]] + [across_the_wrap(ms) + [teams] for ms, teams in
                                       ((200, [3, 4]), (100, [2, 3]), (300, [4, 3]))],
        }
        env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
                   FAKE_STATE=str(folder / "state"),
                   FAKE_RUNS=json.dumps({"pibench": runs, "pibench-mpi": rank_runs}),
                   PIBENCH_STEPS="1000", PIBENCH_REPEAT="3", PIBENCH_THREADS="1,2,4",
                   PIBENCH_RANKS="1,2", PIBENCH_RANK_THREADS="4", MPIRUN_FLAGS="")
        cls.ran, cls.analysed, cls.tables = run_jube(folder / "run", env)

    def rows(self, name):
        self.assertEqual(self.ran.returncode, 0, self.ran.stdout + self.ran.stderr)
        self.assertEqual(self.analysed.returncode, 0, self.analysed.stderr)
        result = self.tables[name]
        self.assertEqual(result.returncode, 0, result.stderr)
        return [{key: row[key] for key in ("team", "median s", "speedup", "efficiency", "runs")}
                for row in table(result.stdout)]

    def test_thread_table(self):
        self.assertEqual(self.rows("threads"), [
            {"team": "1", "median s": "0.400", "speedup": "1.00", "efficiency": "100.0%",
             "runs": "3"},
            # (end - begin) mod 2^32 of each run: 100, 300 and 200 ms.
            {"team": "2", "median s": "0.200", "speedup": "2.00", "efficiency": "100.0%",
             "runs": "3"},
            # The smallest team of the runs, not the first, last or largest.
            {"team": "2*", "median s": "0.080", "speedup": NOT_DRAWN, "efficiency": NOT_DRAWN,
             "runs": "3"},
        ])

    def test_rank_table(self):
        self.assertEqual(self.rows("ranks"), [
            {"team": "4", "median s": "1234.667", "speedup": "1.00", "efficiency": "100.0%",
             "runs": "3"},
            {"team": "2*", "median s": "0.200", "speedup": NOT_DRAWN, "efficiency": NOT_DRAWN,
             "runs": "3"},
        ])


if __name__ == "__main__":
    if not BUILD_DIR:
        sys.exit("usage: jube_test.py CMAKE BUILD_DIR")
    if shutil.which("jube") is None:
        print("jube_test: needs jube (Debian's jube)", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") else 77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
