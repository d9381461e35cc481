"""pibench-mpi under a real Slurm, started for these tests (tests/slurm_cluster.py):
srun, sbatch with the job script users copy, and salloc with Open MPI's own
mpirun inside the allocation, on one node and on two simulated ones.

The environment names the binaries (PIBENCH, PIBENCH_MPI), and
PIBENCH_FAKE_LOADAVG the library that, preloaded, makes the machine look
quiet so that every team is granted. Where Slurm cannot be started the tests
skip, saying why; on CI they fail instead.
"""

import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

import launches
from mpi_launch import mpi_environment, quiet_machine
from slurm_cluster import (PORT_TRIES, SlurmCluster, ephemeral_range, free_port_pair, port_free,
                           unavailable)

PIBENCH = os.environ.get("PIBENCH", "")
PIBENCH_MPI = os.environ.get("PIBENCH_MPI", "")
FAKE_LOADAVG = os.environ.get("PIBENCH_FAKE_LOADAVG", "")
SCRIPT = Path(__file__).resolve().parent.parent / "docs" / "pibench-mpi.sbatch"
TIMEOUT = 120
USAGE = "usage: pibench-mpi STEPS THREADS\n"
RANK_LINE = re.compile(r"pibench-mpi: rank (\d+): host (\S+), team (\d+) of (\d+), processors \S+")
TIMING = re.compile(r"The time to calculate PI was \d+\.\d\d seconds \(-?\d+, -?\d+\)")


def pibench_line1(steps, threads):
    result = subprocess.run([PIBENCH, steps, threads], capture_output=True, text=True,
                            timeout=TIMEOUT)
    return result.stdout.splitlines()[0]


class Cluster(unittest.TestCase):
    nodes = 1

    @classmethod
    def setUpClass(cls):
        reason = unavailable(cls.nodes)
        if reason:
            if os.environ.get("CI"):
                raise AssertionError(f"Slurm cannot be started here: {reason}")
            raise unittest.SkipTest(reason)
        cls.cluster = SlurmCluster(cls.nodes).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.cluster.__exit__()

    def env(self, **extra):
        return quiet_machine(self.cluster.env(**extra), FAKE_LOADAVG)

    def slurm(self, *command, env=None, cwd=None):
        return self.cluster.client(list(command), timeout=TIMEOUT, env=env or self.env(),
                                   cwd=cwd)

    def report(self, result, what):
        self.assertEqual(result.returncode, 0, f"{what}: {result.stderr}")
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 3, f"{what}: {result.stdout!r}")
        self.assertRegex(lines[1], TIMING)
        self.assertRegex(lines[2], TIMING)
        return lines

    def two_threads(self):
        """Two threads for each of two ranks where the node has the processors."""
        return "2" if self.nodes > 1 or (os.cpu_count() or 1) >= 4 else "1"

    def srun(self, *args, **extra_env):
        return self.slurm("srun", "--mpi=pmix", "-N", str(self.nodes), *args,
                          env=self.env(**extra_env))

    def test_srun(self):
        # One rank per node with teams of one: the bits of pibench's two members.
        lines = self.report(self.srun("-n", "2", "-c", "1", PIBENCH_MPI, "1000003", "1"), "srun")
        self.assertEqual(lines[0], pibench_line1("1000003", "2"))
        t = self.two_threads()
        result = self.srun("-n", "2", "-c", t, PIBENCH_MPI, "1000003", t,
                           PIBENCH_MPI_RANK_LINES="1")
        lines = self.report(result, f"srun -c {t}")
        self.assertAlmostEqual(float(lines[0].split()[-1]), math.pi, delta=1e-9)
        ranks = [m.groups() for m in map(RANK_LINE.fullmatch, result.stderr.splitlines()) if m]
        self.assertEqual([r[0] for r in ranks], ["0", "1"], result.stderr)
        # Each rank ran the team it was given processors for.
        self.assertEqual([r[2:] for r in ranks], [(t, t), (t, t)], result.stderr)
        hosts = {r[1] for r in ranks}
        self.assertEqual(len(hosts), self.nodes, result.stderr)
        if self.nodes > 1:
            self.assertEqual(hosts, set(self.cluster.names))

    def test_sbatch_with_the_job_script(self):
        out = self.cluster.dir / f"sbatch-{self.nodes}"
        out.mkdir()
        # The script's own numbers fit a real cluster; these fit this one.
        result = self.slurm("sbatch", "--wait", f"--nodes={self.nodes}",
                            f"--ntasks-per-node={2 // self.nodes}", "--cpus-per-task=1",
                            str(SCRIPT), cwd=out,
                            env=self.env(PIBENCH_MPI=PIBENCH_MPI, STEPS="1000003"))
        self.assertEqual(result.returncode, 0, result.stderr + self.cluster.logs())
        job = re.search(r"Submitted batch job (\d+)", result.stdout)
        self.assertIsNotNone(job, result.stdout)
        text = (out / f"pibench-mpi-{job.group(1)}.out").read_text()
        launches.keep(f"the job's pibench-mpi-{job.group(1)}.out", text)
        report = text.splitlines()
        self.assertEqual(report[0], pibench_line1("1000003", "2"))
        self.assertRegex(report[2], TIMING)
        # Standard error joins the report in the job's file: here only the note that
        # processors of the node had no rank, where it has more than the job's threads.
        idle = len(os.sched_getaffinity(0)) > 2 // self.nodes
        self.assertEqual([line.split(":")[:2] for line in report[3:]],
                         [["pibench-mpi", " note"]] * idle, report)

    def test_salloc_with_mpirun_inside(self):
        env = dict(mpi_environment(), **self.env())
        result = self.slurm("salloc", f"--nodes={self.nodes}", "--ntasks=2", "--cpus-per-task=1",
                            "mpirun", PIBENCH_MPI, "1000003", "1", env=env)
        lines = self.report(result, "salloc mpirun")
        self.assertEqual(lines[0], pibench_line1("1000003", "2"))

    def test_salloc_with_mpirun_inside_gives_mpiruns_cure(self):
        # The ranks run inside the allocation, and those that Open MPI starts
        # through srun see a step of their own; the cure is still mpirun's,
        # sized to the threads asked.
        env = dict(mpi_environment(), **self.env())
        result = self.slurm("salloc", f"--nodes={self.nodes}", "--ntasks=2", "--cpus-per-task=1",
                            "mpirun", PIBENCH_MPI, "1000003", "2", env=env)
        self.report(result, "salloc mpirun, 2 threads")
        ranks_on_a_host = 2 // self.nodes
        fit = min(2, max(1, (os.cpu_count() or 1) // ranks_on_a_host))
        self.assertIn("give each of the 2 ranks processors of its own with mpirun --map-by "
                      f"slot:pe={fit}, or lift the binding with --bind-to none", result.stderr)
        self.assertNotIn("srun", result.stderr)

    def test_usage_error(self):
        result = self.srun("-n", "2", PIBENCH_MPI, "1000")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr.count(USAGE), 1, result.stderr)

    def test_fewer_processors_than_threads(self):
        result = self.srun("-n", "2", "-c", "1", PIBENCH_MPI, "1000", "2")
        self.report(result, "srun -c 1")
        self.assertIn("pibench-mpi: warning: 2 of 2 ranks ran fewer than the 2 threads asked "
                      "(rank 0: 1 on 1 processor; rank 1: 1 on 1 processor)", result.stderr)
        self.assertIn("a rank bound to fewer processors than threads gets no more threads than "
                      "processors: give each of the 2 ranks processors of its own with srun -c 2",
                      result.stderr)

    def test_a_step_count_past_32_bits(self):
        t = self.two_threads()
        lines = self.report(self.srun("-n", "2", "-c", t, PIBENCH_MPI, "4294967311", t),
                            "2^32 + 15 steps")
        self.assertAlmostEqual(float(lines[0].split()[-1]), math.pi, delta=1e-9)


class OneNode(Cluster):
    nodes = 1


class TwoNodes(Cluster):
    nodes = 2


del Cluster  # only its layouts run


class Ports(unittest.TestCase):
    def test_picks_free_ports_below_the_ephemeral_range(self):
        picks = [SlurmCluster(1).pick_port() for _ in range(100)]
        self.assertGreater(len(set(picks)), 1, "the same pair every time")
        low, high = ephemeral_range()
        for port in picks:
            self.assertTrue(1024 <= port and (port + 1 < low or port > high), port)

    def test_passes_over_a_pair_with_a_port_taken(self):
        held = socket.socket()
        held.bind(("", free_port_pair()))
        held.listen()
        self.addCleanup(held.close)
        taken = held.getsockname()[1]
        self.assertFalse(port_free(taken))
        other = free_port_pair()
        self.assertEqual(free_port_pair([taken - 1, taken, other]), other)


class Start(unittest.TestCase):
    """A one-node cluster whose ports another program holds: taken when the
    cluster picked them, as when another cluster picked them a moment before."""

    def setUp(self):
        reason = unavailable(1)
        if reason:
            if os.environ.get("CI"):
                self.fail(f"Slurm cannot be started here: {reason}")
            self.skipTest(reason)

    def crowded(self, held, taken_tries):
        """A cluster class whose first taken_tries picks are the pair at held
        (slurmctld's port, slurmd's the next), and that keeps every process
        it starts."""
        class Crowded(SlurmCluster):
            picks, started = 0, []

            def pick_port(self):
                Crowded.picks += 1
                return held if Crowded.picks <= taken_tries else super().pick_port()

            def daemon(self, name, command):
                process = super().daemon(name, command)
                Crowded.started.append((name.split()[0], process))
                return process
        return Crowded

    def hold(self, port):
        listener = socket.socket()
        listener.bind(("", port))
        listener.listen()
        self.addCleanup(listener.close)

    def test_starts_again_on_free_ports_below_the_ephemeral_range(self):
        # slurmctld's port held: it cannot bind and ends; slurmd's held: the
        # controller starts and stays up, slurmd cannot. Either way the
        # failed attempt's daemons are stopped before the next starts.
        cases = [(0, ["munged", "slurmctld", "slurmctld", "slurmd"]),
                 (1, ["munged", "slurmctld", "slurmd", "slurmctld", "slurmd"])]
        for offset, started in cases:
            with self.subTest(held="slurmd's port" if offset else "slurmctld's port"):
                held = free_port_pair()
                self.hold(held + offset)
                crowded = self.crowded(held, 1)
                with crowded(1) as cluster:
                    self.assertNotEqual(cluster.port, held)
                    low, high = ephemeral_range()
                    self.assertTrue(cluster.port + 1 < low or cluster.port > high, cluster.port)
                    conf = cluster.conf.read_text()
                    self.assertIn(f"SlurmctldPort={cluster.port}\n", conf)
                    self.assertIn(f"SlurmdPort={cluster.port + 1}\n", conf)
                    queue = cluster.client(["sinfo", "-h", "-o", "%T"], timeout=TIMEOUT)
                    self.assertEqual(queue.stdout.split(), ["idle"], queue.stderr)
                    self.assertEqual([name for name, _ in crowded.started], started)
                    # The first attempt's, by their process ids, while the
                    # second's run: gone, not left beside them.
                    failed = crowded.started[1:len(started) - 2]
                    for name, process in failed:
                        self.assertFalse(os.path.exists(f"/proc/{process.pid}"),
                                         f"the failed attempt's {name} ({process.pid}) runs on")
                        self.assertIsNotNone(process.poll())
                self.assertEqual(crowded.picks, 2)

    def test_its_daemons_end_with_a_test_killed_by_its_timeout(self):
        # Killed, the test cannot stop them itself.
        script = ("import sys; sys.path.insert(0, sys.argv[1]); "
                  "from slurm_cluster import SlurmCluster; cluster = SlurmCluster(1).__enter__(); "
                  "print(cluster.dir, *(p.pid for _, p in cluster.daemons), flush=True); "
                  "sys.stdin.read()")
        test = subprocess.Popen([sys.executable, "-c", script, str(Path(__file__).parent)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = test.stdout.readline().split()
        test.kill()
        test.wait()
        self.assertEqual(len(words), 4, words)
        folder, pids = words[0], [int(w) for w in words[1:]]
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        for _ in range(300):
            if not any(launches.alive(pid) for pid in pids):
                break
            time.sleep(0.1)
        left = [pid for pid in pids if launches.alive(pid)]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, [], "munged, slurmctld and slurmd outlived the test")

    def test_a_cluster_that_cannot_start_stops_every_daemon_it_started(self):
        # slurmd's port held: the controller starts and stays up, slurmd cannot.
        held = free_port_pair()
        self.hold(held + 1)
        crowded = self.crowded(held, PORT_TRIES)
        with self.assertRaisesRegex(RuntimeError, "Address already in use"):
            crowded(1).__enter__()
        self.assertEqual(crowded.picks, PORT_TRIES)
        self.assertEqual([name for name, _ in crowded.started],
                         ["munged"] + ["slurmctld", "slurmd"] * PORT_TRIES)
        for name, process in crowded.started:
            with self.subTest(daemon=name, pid=process.pid):
                self.assertIsNotNone(process.poll())
                self.assertFalse(os.path.exists(f"/proc/{process.pid}"))

if __name__ == "__main__":
    if not (PIBENCH and PIBENCH_MPI):
        sys.exit("slurm_test.py: set PIBENCH and PIBENCH_MPI")
    launches.main()
