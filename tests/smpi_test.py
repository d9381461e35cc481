"""pibench-mpi built by SimGrid's smpicxx, under smpirun on simulated
clusters that bench/smpi_platform.py writes, and the simulated-ranks sweep.

The environment names the binaries of the smpi preset's build (PIBENCH_MPI,
MPI_SUM_TEST, MPI_PROBE) and smpirun (SMPIRUN). Every run has a timeout.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import launches
import sixteen_ranks

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import smpi_platform  # noqa: E402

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
        # 2^36 steps a rank, of which two parts of 2^30 are summed.
        steps = 2**40
        result = self.cluster.run(PIBENCH_MPI, str(steps), "1",
                                  env={"PIBENCH_SMPI_SAMPLES": "2", "OMP_DYNAMIC": "false"},
                                  config=["smpi/simulate-computation:no"])
        lines = report(self, result, "sampled")
        self.assertEqual(OURS.findall(result.stderr),
                         ["pibench-mpi: note: with PIBENCH_SMPI_SAMPLES=2 the simulator sums "
                          "only the parts of the blocks it times, so line 1 is not the estimate"])
        # Two of rank 0's 64 parts: the integral over [0, 1/512].
        self.assertAlmostEqual(float(lines[0].split()[-1]), 4 / 512, delta=1e-4)
        # Every part of a block counts: at well under a nanosecond a term the
        # skipped parts would leave line 3 near nothing.
        start, end = ticks(lines[2])
        self.assertGreater((end - start) / 1000, steps / 16 * 0.05e-9)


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


if __name__ == "__main__":
    if not (PIBENCH_MPI and MPI_SUM_TEST):
        sys.exit("smpi_test.py: set PIBENCH_MPI, MPI_SUM_TEST and SMPIRUN")
    launches.main()
