"""pibench-mpi built by SimGrid's smpicxx, under smpirun on simulated
clusters that bench/smpi_platform.py writes, and the simulated-ranks sweep.

The environment names the binaries of the smpi preset's build (PIBENCH_MPI,
MPI_SUM_TEST, MPI_PROBE) and smpirun (SMPIRUN). Every run has a timeout.
"""

import contextlib
import errno
import io
import json
import os
import pty
import re
import resource
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from unittest import mock

import launches
import sixteen_ranks

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import smpi_platform  # noqa: E402
import smpi_sweep  # noqa: E402

PIBENCH_MPI = os.environ.get("PIBENCH_MPI", "")
MPI_SUM_TEST = os.environ.get("MPI_SUM_TEST", "")
MPI_PROBE = os.environ.get("MPI_PROBE", "")
SMPIRUN = os.environ.get("SMPIRUN", "smpirun")
TIMEOUT = 300

TICKS = re.compile(r"The time to calculate PI was \d+\.\d\d seconds \((-?\d+), (-?\d+)\)")
OURS = re.compile(r"^pibench-mpi: .*$", re.M)


class Cluster:
    """A simulated cluster of `hosts` hosts in a scratch folder, removed at
    the end."""

    def __init__(self, hosts, **settings):
        self.dir = tempfile.TemporaryDirectory()
        self.platform = Path(self.dir.name) / "cluster.xml"
        self.hostfile = Path(self.dir.name) / "hosts"
        self.names = smpi_platform.write_platform(hosts, self.platform, self.hostfile, **settings)

    def run(self, program, *args, ranks=None, config=(), env=None, flags=()):
        command = [SMPIRUN, "-np", str(ranks or len(self.names)), "-platform", str(self.platform),
                   "-hostfile", str(self.hostfile), *flags, "--cfg=smpi/host-speed:1Gf",
                   "--log=xbt_cfg.thres:warning", *(f"--cfg={c}" for c in config), program,
                   *args]
        return launches.run(command, TIMEOUT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=dict(os.environ, **(env or {})))

    def close(self):
        self.dir.cleanup()


def report(test, result, what):
    test.assertEqual(result.returncode, 0, f"{what}: {result.stderr[-2000:]}")
    lines = result.stdout.split("\n")
    test.assertEqual(len(lines), 4, f"{what}: {result.stdout!r}")
    return lines[:3]


def ticks(line):
    start, end = map(int, TICKS.fullmatch(line).groups())
    return start, end


class SixteenRanks(unittest.TestCase):
    def setUp(self):
        self.cluster = Cluster(sixteen_ranks.RANKS)
        self.addCleanup(self.cluster.close)

    def test_the_sum_has_the_bits_of_the_rank_blocks_in_order(self):
        # The sum's own tests, every rank running each, rank 0 checking.
        result = self.cluster.run(MPI_SUM_TEST, "--gtest_filter=-long_*")
        self.assertEqual(result.returncode, 0, result.stdout[-4000:])
        self.assertRegex(result.stdout, r"\[  PASSED  \] \d+ tests")
        self.assertIn("adds_the_rank_sums_in_rank_order", result.stdout)

    def test_line_one_is_the_real_builds(self):
        for (steps, threads), line in sixteen_ranks.LINE_ONE.items():
            with self.subTest(steps=steps, threads=threads):
                result = self.cluster.run(PIBENCH_MPI, steps, threads,
                                          env={"OMP_DYNAMIC": "false"})
                lines = report(self, result, f"{steps} {threads}")
                self.assertEqual(lines[0], line)
                # The thread level SMPI grants is enough: nothing to say.
                self.assertEqual(OURS.findall(result.stderr), [])

    def test_line_three_is_the_simulators_time(self):
        # Computation costs no simulated time here: the run's time is the
        # barrier's and the gather's, set by the links' latency. Twice the
        # latency, twice the readings; the real clock would give neither.
        readings = {}
        for latency in (50, 100):
            cluster = Cluster(sixteen_ranks.RANKS, latency=f"{latency}ms")
            self.addCleanup(cluster.close)
            runs = [ticks(report(self, cluster.run(PIBENCH_MPI, "1000003", "1",
                                                   config=["smpi/simulate-computation:no"]),
                                 f"latency {latency} ms")[2])
                    for _ in range(2)]
            self.assertEqual(runs[0], runs[1], "the simulated time is the same every run")
            readings[latency] = runs[0]
        (start, end), (start2, end2) = readings[50], readings[100]
        # Through two links at least: the sum cannot arrive sooner.
        self.assertGreaterEqual(end - start, 100)
        self.assertLessEqual(abs(start2 - 2 * start), 2, readings)
        self.assertLessEqual(abs((end2 - start2) - 2 * (end - start)), 2, readings)

    def test_rank_lines_name_the_simulated_hosts(self):
        result = self.cluster.run(PIBENCH_MPI, "1000", "1", env={"PIBENCH_MPI_RANK_LINES": "1"})
        report(self, result, "rank lines")
        # This machine's processors are no simulated rank's own: none named.
        self.assertEqual(OURS.findall(result.stderr),
                         [f"pibench-mpi: rank {k}: host {name}, team 1 of 1, processors "
                          for k, name in enumerate(self.cluster.names)])

    def test_a_sampled_sum_is_timed_whole_and_said_not_to_be_the_estimate(self):
        # 2^36 steps a rank, of which two parts of 2^30 are summed: by a team
        # of one without a region, by a team of two in regions. Every rank
        # says its team, those whose parts were all skipped too.
        steps = 2**40
        for threads in (1, 2):
            with self.subTest(threads=threads):
                result = self.cluster.run(PIBENCH_MPI, str(steps), str(threads),
                                          env={"PIBENCH_SMPI_SAMPLES": "2", "OMP_DYNAMIC": "false",
                                               "PIBENCH_MPI_RANK_LINES": "1"},
                                          config=["smpi/simulate-computation:no"])
                lines = report(self, result, f"sampled, {threads} threads")
                self.assertEqual(OURS.findall(result.stderr),
                                 ["pibench-mpi: note: with PIBENCH_SMPI_SAMPLES=2 the simulator "
                                  "sums only the parts of the blocks it times, so line 1 is not "
                                  "the estimate"]
                                 + [f"pibench-mpi: rank {k}: host {name}, team {threads} of "
                                    f"{threads}, processors "
                                    for k, name in enumerate(self.cluster.names)])
                # Two of rank 0's 64 parts: the integral over [0, 1/512].
                self.assertAlmostEqual(float(lines[0].split()[-1]), 4 / 512, delta=1e-4)
                # Every part of a block counts: at well under a nanosecond a
                # term the skipped parts would leave line 3 near nothing.
                start, end = ticks(lines[2])
                self.assertGreater((end - start) / 1000, steps / 16 * 0.05e-9 / threads)


class ManyRanks(unittest.TestCase):
    def test_the_whole_program_on_a_few_hundred_ranks(self):
        # With the sweep's settings: past 60 ranks Open MPI's choice gathers
        # through a tree.
        cluster = Cluster(300)
        self.addCleanup(cluster.close)
        result = cluster.run(PIBENCH_MPI, "1000003", "1", env={"PIBENCH_MPI_RANK_LINES": "1"},
                             flags=["-no-privatize"], config=["smpi/coll-selector:ompi"])
        lines = report(self, result, "300 ranks")
        self.assertEqual(lines[0], "The value of PI is  3.141592653590")
        self.assertEqual(OURS.findall(result.stderr),
                         [f"pibench-mpi: rank {k}: host {name}, team 1 of 1, processors "
                          for k, name in enumerate(cluster.names)])


class LineThree(unittest.TestCase):
    def test_holds_the_sum_and_the_combine_and_not_the_placements(self):
        # On a slow backbone the placements' gather, 14 times the combine's
        # bytes, takes far longer: begun by the ranks done with the combine
        # while rank 0 still gathered it, it would slow rank 0's last receives.
        cluster = Cluster(64, backbone_bandwidth="100kBps")
        self.addCleanup(cluster.close)
        config = ["smpi/simulate-computation:no", "smpi/coll-selector:ompi",
                  smpi_sweep.NO_DETACHED_SENDS]
        probe = cluster.run(MPI_PROBE, "1", config=config)
        self.assertEqual(probe.returncode, 0, probe.stderr[-2000:])
        times = {name: float(value) for name, value in
                 re.findall(r"^(combine|gather) (\S+)$", probe.stdout, re.M)}
        self.assertGreater(times["gather"], 5 * times["combine"], times)
        lines = report(self, cluster.run(PIBENCH_MPI, "64", "1", config=config), "64 ranks")
        start, end = ticks(lines[2])
        # Whole milliseconds, each reading cut down: within one of the combine.
        self.assertLessEqual(abs((end - start) - times["combine"] * 1000), 1, (start, end, times))


class Platform(unittest.TestCase):
    def test_hosts_speeds_links_and_backbone(self):
        with tempfile.TemporaryDirectory() as scratch:
            platform = Path(scratch) / "p.xml"
            hostfile = Path(scratch) / "hosts"
            status = smpi_platform.main(["3", str(platform), str(hostfile), "--speed", "1Gf,2Gf",
                                         "--bandwidth", "10GBps", "--latency", "3us",
                                         "--backbone-bandwidth", "40GBps",
                                         "--backbone-latency", "2us", "--prefix", "n"])
            self.assertEqual(status, 0)
            self.assertEqual(hostfile.read_text(), "n0\nn1\nn2\n")
            zone = ElementTree.parse(platform).getroot().find("zone")
            self.assertEqual(zone.get("routing"), "Cluster")
            self.assertEqual([(h.get("id"), h.get("speed")) for h in zone.findall("host")],
                             [("n0", "1Gf"), ("n1", "2Gf"), ("n2", "1Gf")])
            self.assertEqual([(l.get("id"), l.get("bandwidth"), l.get("latency"))
                              for l in zone.findall("link")],
                             [(f"n{k}-link", "10GBps", "3us") for k in range(3)])
            self.assertEqual([(l.get("id"), l.get("up"), l.get("down"))
                              for l in zone.findall("host_link")],
                             [(f"n{k}", f"n{k}-link_UP", f"n{k}-link_DOWN") for k in range(3)])
            backbone = zone.find("backbone")
            self.assertEqual((backbone.get("bandwidth"), backbone.get("latency")),
                             ("40GBps", "2us"))

    def test_a_cluster_needs_a_host(self):
        with self.assertRaises(SystemExit):
            smpi_platform.main(["0", os.devnull, os.devnull])


class Sweep(unittest.TestCase):
    def test_a_short_sweep_reports_every_column(self):
        build = Path(PIBENCH_MPI).parent
        result = launches.run([sys.executable, str(ROOT / "bench" / "smpi_sweep.py"), "--ranks",
                               "16,32", "--repeat", "1", "--samples", "2", "--weak-steps",
                               str(2**22), "--strong-steps", str(2**28), "--build", str(build)],
                              TIMEOUT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = [line.split(" | ") for line in result.stdout.splitlines()
                if re.match(r"\| \d+ \|", line)]
        self.assertEqual([row[0] for row in rows], ["| 16", "| 32"])
        for row in rows:
            combine = float(row[1].split()[0]) / 1000
            weak = float(row[3].split()[0])
            strong = float(row[6].split()[0])
            self.assertGreater(combine, 0)
            self.assertGreater(float(row[2].split()[0]), 0, "the placement gather")
            self.assertAlmostEqual(float(row[4].split()[0]), (weak - combine) / 2**22 * 1e9,
                                   delta=0.01 + 0.01 * weak / 2**22 * 1e9)
            # Each share is the combine over that job's line 3, as far as
            # the printed figures tell.
            for share, line3 in ((row[5], weak), (row[7], strong)):
                self.assertAlmostEqual(float(share.rstrip("%")) / 100, combine / line3,
                                       delta=5e-5 + 0.01 * combine / line3)
        self.assertRegex(result.stdout, r"passes 1%: for the weak job .*, for the strong job ")


# smpirun's stand-in for the sweep: it records how it was started and
# answers as mpi_probe or pibench-mpi would, at once, or after
# STAND_IN_PROBE_SECONDS for the probe. With STAND_IN_MEET=N, the runs of a
# size wait for each other, N of them, and fail if they never meet.
STAND_IN = f"""#!{sys.executable}
import json, os, resource, sys, time
from pathlib import Path
map_count = os.environ.get("STAND_IN_MAP_COUNT")
with open(os.environ["STAND_IN_LOG"], "a") as log:
    log.write(json.dumps({{
        "argv": sys.argv[1:], "stack": resource.getrlimit(resource.RLIMIT_STACK)[0],
        "samples": os.environ.get("PIBENCH_SMPI_SAMPLES"),
        "map_count": Path(map_count).read_text().strip() if map_count else None}}) + "\\n")
if "STAND_IN_MEET" in os.environ:
    met = Path(os.environ["STAND_IN_LOG"] + ".meet") / sys.argv[2]
    met.mkdir(parents=True, exist_ok=True)
    (met / str(os.getpid())).touch()
    for _ in range(1200):
        if len(list(met.iterdir())) >= int(os.environ["STAND_IN_MEET"]):
            break
        time.sleep(0.05)
    else:
        sys.exit("stand-in: the other runs of this size never came")
if sys.argv[-2].endswith("mpi_probe"):
    time.sleep(float(os.environ.get("STAND_IN_PROBE_SECONDS", "0")))
    print("combine 0.000200000\\ngather 0.000300000")
else:
    print("The value of PI is  3.141592653590")
    print("The time to calculate PI was 0.00 seconds (1, 1)")
    print("The time to calculate PI was 0.40 seconds (0, 400)")
"""
SWEEP = ROOT / "bench" / "smpi_sweep.py"
ROW = re.compile(r"\| \d+ \|")
# A line as each run ends, where stderr is no terminal.
RUN_LINE = re.compile(r"smpi_sweep: (\d+ ranks, [^:]+): \d+\.\d s")
# The progress line on a terminal, written over each second.
PROGRESS = re.compile(r"smpi_sweep: (\d+ ranks, [^:]+): (\d+) s")


def runs_of(sizes, repeat):
    """What the sweep simulates, in order."""
    return [f"{ranks} ranks, {what}" for ranks in sizes
            for what in ["the combine and the gather apart",
                         *(f"the {job} job, run {k} of {repeat}"
                           for job in ("weak", "strong") for k in range(1, repeat + 1))]]


class SweepStandIn(unittest.TestCase):
    """The sweep's own parse and runs, with smpirun's stand-in: no simulator,
    no 10^5 ranks, and vm.max_map_count a scratch file."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = Path(scratch.name)
        self.smpirun = self.dir / "smpirun"
        self.smpirun.write_text(STAND_IN)
        self.smpirun.chmod(0o755)
        self.log = self.dir / "runs.jsonl"
        self.map_count = self.dir / "max_map_count"
        self.env = dict(os.environ, STAND_IN_LOG=str(self.log))

    def sweep_args(self, ranks, repeat=1):
        return ["--ranks", ranks, "--repeat", str(repeat), "--samples", "4", "--weak-steps", "1000",
                "--strong-steps", "1000000", "--smpirun", str(self.smpirun), "--build",
                str(self.dir)]

    def runs(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()] \
            if self.log.exists() else []

    def sweep_here(self, args, map_count, euid=0, write=None):
        """main() in this process, with vm.max_map_count in a scratch file:
        (exit status or message, stdout, stderr, the file's text after)."""
        self.map_count.write_text(f"{map_count}\n")
        out, err = io.StringIO(), io.StringIO()
        patches = [mock.patch.object(smpi_sweep, "MAP_COUNT", self.map_count),
                   mock.patch.object(smpi_sweep.os, "geteuid", return_value=euid),
                   mock.patch.dict(os.environ, STAND_IN_LOG=str(self.log),
                                   STAND_IN_MAP_COUNT=str(self.map_count))]
        if write is not None:
            patches.append(mock.patch.object(smpi_sweep, "write_map_count", side_effect=write))
        with contextlib.ExitStack() as stack:
            for patch in patches:
                stack.enter_context(patch)
            stack.enter_context(contextlib.redirect_stdout(out))
            stack.enter_context(contextlib.redirect_stderr(err))
            try:
                status = smpi_sweep.main(args)
            except SystemExit as stop:
                status = stop.code
        return status, out.getvalue(), err.getvalue(), self.map_count.read_text()

    def test_elsewhere_a_line_as_each_run_ends_and_the_settings_smpirun_gets(self):
        result = launches.run([sys.executable, str(SWEEP), *self.sweep_args("16,32", repeat=2)],
                              TIMEOUT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([RUN_LINE.fullmatch(line) and RUN_LINE.fullmatch(line).group(1)
                          for line in result.stderr.splitlines()], runs_of((16, 32), 2))
        self.assertNotIn("smpi_sweep", result.stdout)
        self.assertEqual(len([line for line in result.stdout.splitlines() if ROW.match(line)]), 2)
        runs = self.runs()
        self.assertEqual(len(runs), 10)
        _, hard = resource.getrlimit(resource.RLIMIT_STACK)
        for run, ranks in zip(runs, [16] * 5 + [32] * 5):
            argv = run["argv"]
            self.assertEqual(argv[:2], ["-np", str(ranks)])
            # No copy of the globals for each rank, Open MPI's algorithms, no
            # detached sends, computation free but for the sum timed, 32 KiB
            # stacks with their guard pages kept, and room for the
            # simulator's recursion.
            for setting in ("-no-privatize", "--cfg=smpi/coll-selector:ompi",
                            "--cfg=smpi/send-is-detached-thresh:0",
                            "--cfg=smpi/simulate-computation:no", "--cfg=smpi/host-speed:1Gf",
                            "--cfg=contexts/stack-size:32"):
                self.assertIn(setting, argv)
            self.assertFalse([word for word in argv if "guard-size" in word])
            self.assertEqual(run["stack"], 2**30 if hard == resource.RLIM_INFINITY
                             else min(2**30, hard))
        # The probe, then two weak runs of 1000 steps a rank and two strong
        # ones, the sum sampled.
        programs = [argv[[word.startswith(f"{self.dir}{os.sep}") for word in argv].index(True):]
                    for argv in (run["argv"] for run in runs[:5])]
        self.assertEqual(programs, [[str(self.dir / "mpi_probe"), "1"]]
                         + [[str(self.dir / "pibench-mpi"), "16000", "1"]] * 2
                         + [[str(self.dir / "pibench-mpi"), "1000000", "1"]] * 2)
        self.assertEqual([run["samples"] for run in runs[:5]], [None] + ["4"] * 4)

    def test_jobs_run_together_and_give_the_same_table(self):
        tables = {}
        for jobs in (1, 5):
            with self.subTest(jobs=jobs):
                self.log.unlink(missing_ok=True)
                # The five runs of each size must all be running at once.
                env = dict(self.env, **({"STAND_IN_MEET": "5"} if jobs > 1 else {}))
                result = launches.run([sys.executable, str(SWEEP), "--jobs", str(jobs),
                                       *self.sweep_args("16,32", repeat=2)], TIMEOUT,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(RUN_LINE.fullmatch(line).group(1)
                                        for line in result.stderr.splitlines()),
                                 sorted(runs_of((16, 32), 2)))
                # The simulator's own time and memory aside.
                tables[jobs] = [line.split(" | ")[:8] for line in result.stdout.splitlines()]
                self.assertEqual(len(self.runs()), 10)
        self.assertEqual(tables[5], tables[1])

    def test_on_a_terminal_a_progress_line_written_over_and_cleared_before_each_row(self):
        # stdout and stderr on one terminal, as a user runs it.
        master, slave = pty.openpty()
        chunks = []

        def read():
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's other end is closed
                    return
                if not chunk:
                    return
                chunks.append(chunk)

        reader = threading.Thread(target=read)
        reader.start()
        try:
            result = launches.run([sys.executable, str(SWEEP), *self.sweep_args("16,32")], TIMEOUT,
                                  stdout=slave, stderr=slave,
                                  env=dict(self.env, STAND_IN_PROBE_SECONDS="2.5"))
        finally:
            os.close(slave)
            reader.join(TIMEOUT)
            os.close(master)
        self.assertEqual(result.returncode, 0)
        text = b"".join(chunks).decode().replace("\r\n", "\n")
        # What the terminal shows in the end: lines ended, each progress line
        # having been cleared first.
        lines, line, shown = [], "", []
        for piece in re.split(r"(\r\033\[K|\n)", text):
            if piece == "\r\033[K":
                line = ""
            elif piece == "\n":
                lines.append(line)
                line = ""
            elif piece:
                line += piece
                progress = PROGRESS.fullmatch(piece)
                if progress:
                    shown.append((progress.group(1), int(progress.group(2))))
        self.assertEqual(line, "", "the last progress line is cleared")
        self.assertEqual(len(lines), 7, lines)
        self.assertTrue(lines[0].startswith("weak: 1000 steps a rank"), lines)
        self.assertEqual([line.split(" | ")[0] for line in lines if ROW.match(line)],
                         ["| 16", "| 32"])
        self.assertFalse([line for line in lines if "smpi_sweep" in line or "\r" in line], lines)
        # Each run shows what it simulates from its start; the seconds count
        # up while the probe of 16 ranks takes 2.5 s.
        self.assertEqual(list(dict.fromkeys(what for what, _ in shown)), runs_of((16, 32), 1))
        for what in runs_of((16, 32), 1):
            seconds = [s for w, s in shown if w == what]
            self.assertEqual(seconds[0], 0, what)
            self.assertEqual(seconds, sorted(set(seconds)), what)
        self.assertGreaterEqual(max(s for w, s in shown if w == runs_of((16,), 1)[0]), 1, shown)

    def test_the_map_count_needed_said_or_its_raise_refused_in_one_line(self):
        # 100000 ranks need 2 x 100000 + 1000 maps; the sweep exits with the
        # message (status 1, the message on stderr) before any run, the
        # setting as it was.
        cases = [
            # (options, euid, the write's failure, message)
            ([], 0, None,
             "smpi_sweep: 100000 ranks need vm.max_map_count 201000 or more (2 memory maps a "
             "rank, its stack and guard page, and 1000 for the rest), 135470 more than its "
             "65530: give --raise-map-count, as root, to raise it for the sweep, or raise it "
             "yourself (sysctl -w vm.max_map_count=201000)"),
            (["--raise-map-count"], 1000, None,
             "smpi_sweep: --raise-map-count: only root may raise vm.max_map_count from 65530 to "
             "the 201000 that 100000 ranks need"),
            (["--raise-map-count"], 0, PermissionError(errno.EACCES, "Permission denied"),
             "smpi_sweep: --raise-map-count: vm.max_map_count could not be raised from 65530 to "
             "201000 for 100000 ranks: Permission denied"),
        ]
        for options, euid, failure, message in cases:
            with self.subTest(options=options, euid=euid, failure=failure):
                got = self.sweep_here(self.sweep_args("16,100000") + options, 65530, euid,
                                      failure)
                self.assertEqual(got, (message, "", "", "65530\n"))
                self.assertEqual(self.runs(), [])

    def test_raised_for_the_runs_only_where_asked_and_needed(self):
        # 16 ranks need 2 x 16 + 1000 maps.
        for map_count, options, during, err in [
                (1000, ["--raise-map-count"], "1032",
                 "smpi_sweep: vm.max_map_count raised from 1000 to 1032 for 16 ranks, until the "
                 "sweep ends\n"),
                (1032, ["--raise-map-count"], "1032", ""),
                (65530, [], "65530", "")]:
            with self.subTest(map_count=map_count, options=options):
                self.log.unlink(missing_ok=True)
                status, out, got_err, after = self.sweep_here(self.sweep_args("16") + options,
                                                             map_count)
                self.assertEqual(status, 0, got_err)
                self.assertEqual(len([line for line in out.splitlines() if ROW.match(line)]), 1)
                self.assertEqual([run["map_count"] for run in self.runs()], [during] * 3)
                lines = [line for line in got_err.splitlines(keepends=True)
                         if "max_map_count" in line]
                put_back = f"smpi_sweep: vm.max_map_count put back to {map_count}\n"
                self.assertEqual(lines, [err, put_back] if err else [])
                self.assertEqual(after, f"{map_count}\n")


if __name__ == "__main__":
    if not (PIBENCH_MPI and MPI_SUM_TEST):
        sys.exit("smpi_test.py: set PIBENCH_MPI, MPI_SUM_TEST and SMPIRUN")
    launches.main()
