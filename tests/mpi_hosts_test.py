"""pibench-mpi on eight simulated hosts, two ranks each, over TCP: the sum's
bits against the rank blocks summed one by one (mpi_sum_test's long case),
and the report with each rank on the host it was placed on.

The environment names PIBENCH_MPI, MPI_SUM_TEST and MPIEXEC. Needs root for
the network namespaces; skips without them, and fails instead on CI.
"""

import os
import re
import shutil
import sys
import tempfile
import unittest
from collections import Counter

import launches
from hosts import Hosts, need_namespaces, open_mpi_launch
from mpi_launch import mpi_environment

PIBENCH_MPI = os.environ.get("PIBENCH_MPI", "")
MPI_SUM_TEST = os.environ.get("MPI_SUM_TEST", "")
MPIEXEC = os.environ.get("MPIEXEC", "")
HOSTS = 8
TIMEOUT = 900
RANK_LINE = re.compile(r"pibench-mpi: rank (\d+): host (\S+), team (\d+) of (\d+), processors \S+")


def run(command):
    return launches.run(command, TIMEOUT, capture_output=True, text=True, env=mpi_environment())


class EightHosts(unittest.TestCase):
    def setUp(self):
        need_namespaces(self)
        self.dir = tempfile.mkdtemp(prefix="pibench-hosts-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_two_ranks_on_each_of_eight_hosts(self):
        with Hosts(HOSTS) as hosts:
            launch = open_mpi_launch(hosts, MPIEXEC, self.dir) + [
                "-n", str(2 * HOSTS), "--map-by", "ppr:2:node"]

            # A count past 2^32 over 16 ranks, against the rank blocks one by one.
            result = run(launch + [MPI_SUM_TEST, "--gtest_filter=long_*", "--gtest_color=no"])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("[  PASSED  ] 1 test", result.stdout)

            result = run(launch + ["-x", "PIBENCH_MPI_RANK_LINES=1", PIBENCH_MPI, "1000003", "1"])
            self.assertTrue(result.returncode == 0 or launches.exit_race_only(result),
                            result.stderr)
            self.assertEqual(len(result.stdout.splitlines()), 3, result.stdout)
            places = [RANK_LINE.fullmatch(line) for line in result.stderr.splitlines()]
            places = [m.group(2) for m in places if m]
            self.assertEqual(Counter(places), {name: 2 for name in hosts.names}, result.stderr)


if __name__ == "__main__":
    if not (PIBENCH_MPI and MPI_SUM_TEST and MPIEXEC):
        sys.exit("mpi_hosts_test.py: set PIBENCH_MPI, MPI_SUM_TEST and MPIEXEC")
    launches.main()
