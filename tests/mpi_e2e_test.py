"""End-to-end tests of pibench-mpi under the real MPI's launcher.

The environment names the binaries (PIBENCH, PIBENCH_MPI), the launcher and
its flags as CMake's FindMPI found them (MPIEXEC, MPIEXEC_NUMPROC_FLAG,
MPIEXEC_PREFLAGS, MPIEXEC_POSTFLAGS), and OPEN_MPI=1 when the MPI is Open
MPI, whose own options some cases use. Every job has a timeout.
"""

import math
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

import launches
# Open MPI's permission to run as root, given only to root, as for the other MPI tests.
from mpi_launch import mpi_environment, quiet_machine
# Simulated hosts: network namespaces on a bridge.
from hosts import Hosts, need_namespaces, open_mpi_launch

PIBENCH = os.environ.get("PIBENCH", "")
PIBENCH_MPI = os.environ.get("PIBENCH_MPI", "")
MPIEXEC = os.environ.get("MPIEXEC", "")
NUMPROC_FLAG = os.environ.get("MPIEXEC_NUMPROC_FLAG", "-n")
PREFLAGS = shlex.split(os.environ.get("MPIEXEC_PREFLAGS", ""))
POSTFLAGS = shlex.split(os.environ.get("MPIEXEC_POSTFLAGS", ""))
OPEN_MPI = os.environ.get("OPEN_MPI") == "1"
# Preloaded with PIBENCH_FAKE_LOAD=0, a quiet machine: every team granted.
FAKE_LOADAVG = os.environ.get("PIBENCH_FAKE_LOADAVG", "")
TIMEOUT = 120

LINE1 = re.compile(r"The value of PI is .{15}")
TIMING = re.compile(r"The time to calculate PI was \d+\.\d\d seconds \(-?\d+, -?\d+\)")
WARNING = "pibench-mpi: warning: "
RANK_LINE = re.compile(r"pibench-mpi: rank (\d+): host (\S+), team (\d+) of (\d+), processors (\S+)")


def run(command, stdout=subprocess.PIPE, env=None):
    """Runs a command with a timeout; a hung job is a failure."""
    return launches.run(command, TIMEOUT, stdout=stdout, stderr=subprocess.PIPE, text=True,
                        env=env or mpi_environment())


def mpirun(ranks, *args, flags=(), oversubscribe=True, **kwargs):
    extra = list(flags)
    if OPEN_MPI and oversubscribe:
        extra.append("--oversubscribe")
    command = [MPIEXEC, NUMPROC_FLAG, str(ranks), *PREFLAGS, *extra, PIBENCH_MPI, *POSTFLAGS,
               *args]
    return run(command, **kwargs)


def report_lines(result, what):
    if result.returncode != 0:
        raise AssertionError(f"{what}: status {result.returncode}, stderr {result.stderr!r}")
    lines = result.stdout.split("\n")
    if len(lines) != 4 or lines[3] != "":
        raise AssertionError(f"{what}: not three lines: {result.stdout!r}")
    return lines[:3]


def pibench_line1(*args):
    return report_lines(run([PIBENCH, *args]), f"pibench {' '.join(args)}")[0]


def processors():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


class Report(unittest.TestCase):
    def test_line_one_matches_pibench_for_one_to_four_ranks(self):
        cases = [("1", "1"), ("7", "1"), ("1000", "1"), ("1000003", "1"), ("1000", "4"),
                 ("3", "2"), ("-5", "2"), ("0", "1"), ("1000", "99999999999"),
                 # past the 64-bit end a step count saturates, as pibench's does at 32 bits
                 ("-99999999999999999999", "2")]
        expected = {args: pibench_line1(*args) for args in cases}
        for ranks in (1, 2, 3, 4):
            for args in cases:
                with self.subTest(ranks=ranks, args=args):
                    lines = report_lines(mpirun(ranks, *args), f"{ranks} ranks {args}")
                    self.assertEqual(lines[0], expected[args])
                    self.assertRegex(lines[1], TIMING)
                    self.assertRegex(lines[2], TIMING)

    def test_a_step_count_past_32_bits_runs(self):
        # pibench would take 2147483647 steps; pibench-mpi takes them all.
        lines = report_lines(mpirun(4, "4294967311", "1"), "2^32 + 15 steps")
        self.assertAlmostEqual(float(lines[0].split()[-1]), math.pi, delta=1e-9)

    def test_only_rank_zero_speaks_when_all_goes_well(self):
        result = mpirun(4, "1000", "1")
        self.assertEqual(len(report_lines(result, "4 ranks")), 3)
        self.assertEqual(result.stderr, "")

    @unittest.skipUnless(OPEN_MPI, "needs Open MPI's transport options")
    def test_over_tcp_on_the_loopback(self):
        # ob1 with only the self and tcp transports: no shared memory between ranks.
        flags = ["--mca", "pml", "ob1", "--mca", "btl", "self,tcp",
                 "--mca", "btl_tcp_if_include", "lo"]
        result = mpirun(3, "1000003", "1", flags=flags)
        self.assertEqual(report_lines(result, "tcp")[0], pibench_line1("1000003", "1"))


class Errors(unittest.TestCase):
    def test_missing_arguments(self):
        for ranks in (1, 3):
            for args in ([], ["1000"]):
                with self.subTest(ranks=ranks, args=args):
                    result = mpirun(ranks, *args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr.count("usage: pibench-mpi STEPS THREADS\n"), 1,
                                     result.stderr)

    def test_write_error(self):
        # Started without a launcher, rank 0's standard output is its own:
        # under mpirun it is the launcher's pipe.
        with open("/dev/full", "w") as full:
            result = run([PIBENCH_MPI, "1000", "1"], stdout=full)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("pibench-mpi: write error: No space left on device\n", result.stderr)

    @unittest.skipUnless(OPEN_MPI, "sets an Open MPI parameter")
    def test_mpi_that_cannot_start(self):
        env = dict(mpi_environment(), OMPI_MCA_pml="no-such-component")
        result = mpirun(2, "1000", "1", env=env)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        # Open MPI says so itself, and pibench-mpi, which never got past
        # MPI_Init, says nothing. Which of Open MPI's messages arrive varies:
        # on a busy machine mpirun often fails to unpack the help text that a
        # failed rank sends it (Open MPI 4.1), and prints only its own
        # ORTE_ERROR_LOG lines from show_help.c; the rank's own abort lines
        # may be lost as the job ends.
        self.assertRegex(result.stderr, r"MPI_INIT|MPI_Init|no-such-component|"
                                        r"ORTE_ERROR_LOG: .* in file \S*show_help\.c")
        self.assertNotIn("pibench-mpi:", result.stderr)
        self.assertNotIn("usage:", result.stderr)


@unittest.skipUnless(OPEN_MPI, "relies on Open MPI's default binding")
class Teams(unittest.TestCase):
    @unittest.skipIf(processors() < 2, "needs two processors for two ranks bound to a core each")
    def test_warning_under_the_default_binding(self):
        # Open MPI binds each rank of a two-rank job to one core, and with
        # dynamic adjustment on libgomp then grants one thread.
        result = mpirun(2, "1000", "4", oversubscribe=False)
        self.assertEqual(report_lines(result, "2 ranks")[0], pibench_line1("1000", "4"))
        self.assertEqual(result.stderr.count(WARNING), 1, result.stderr)
        self.assertIn("2 of 2 ranks ran fewer than the 4 threads asked", result.stderr)
        self.assertIn("rank 0: 1 on 1 processor; rank 1: 1 on 1 processor", result.stderr)
        self.assertIn("--map-by slot:pe=4", result.stderr)
        self.assertIn("--bind-to none", result.stderr)

    def test_no_warning_when_the_team_is_granted(self):
        result = mpirun(2, "1000", "1", oversubscribe=False)
        report_lines(result, "2 ranks")
        self.assertNotIn(WARNING, result.stderr)


def quiet_environment(**extra):
    """The MPI environment on a quiet machine, for the ranks."""
    return dict(quiet_machine(mpi_environment(), FAKE_LOADAVG), **extra)


def cpu_list(cpus):
    """Processor numbers as pibench-mpi writes them: "0-3,8"."""
    cpus, parts, k = sorted(cpus), [], 0
    while k < len(cpus):
        last = k
        while last + 1 < len(cpus) and cpus[last + 1] == cpus[last] + 1:
            last += 1
        parts.append(str(cpus[k]) if last == k else f"{cpus[k]}-{cpus[last]}")
        k = last + 1
    return ",".join(parts)


@unittest.skipUnless(OPEN_MPI and FAKE_LOADAVG and hasattr(os, "sched_getaffinity"),
                     "needs Open MPI's binding options, the fake load and processor affinity")
class Placement(unittest.TestCase):
    """Each placement forced with Open MPI's binding options or taskset, on a
    machine made quiet, so that only the placement speaks."""

    def setUp(self):
        self.cpus = sorted(os.sched_getaffinity(0))
        self.host = socket.gethostname()

    def beside_the_note(self, stderr):
        """stderr less the note on idle processors, which a job confined to
        fewer processors than the host has (taskset, a cpuset) must get."""
        lines = stderr.splitlines(keepends=True)
        notes = [line for line in lines if line.startswith("pibench-mpi: note: ")]
        if len(self.cpus) < (os.cpu_count() or 1):
            self.assertEqual(len(notes), 1, stderr)
        else:
            self.assertEqual(notes, [], stderr)
        return "".join(line for line in lines if line not in notes)

    def test_a_well_placed_job_says_nothing(self):
        # Ranks x threads fill the processors, each rank on its own.
        p = len(self.cpus)
        ranks = next(r for r in range(2, p + 1) if p % r == 0) if p > 1 else 1
        threads = p // ranks
        result = mpirun(ranks, "1000000", str(threads), oversubscribe=False,
                        flags=["--map-by", f"slot:pe={threads}", "--bind-to", "core"],
                        env=quiet_environment())
        report_lines(result, f"{ranks} x {threads}")
        self.assertEqual(self.beside_the_note(result.stderr), "")

    def test_ranks_that_share_all_processors(self):
        # Unbound, both ranks may use every processor, and each runs a team of all of them.
        p = len(self.cpus)
        result = mpirun(2, "1000000", str(p), oversubscribe=False, flags=["--bind-to", "none"],
                        env=quiet_environment())
        report_lines(result, "2 unbound ranks")
        self.assertEqual(self.beside_the_note(result.stderr),
                         f"pibench-mpi: warning: ranks 0 and 1 on host {self.host} share "
                         f"processors {cpu_list(self.cpus)} and ran {2 * p} threads on those {p} "
                         f"processor{'s' if p > 1 else ''}: give each rank processors of its own "
                         f"with mpirun --map-by slot:pe={max(1, p // 2)} --bind-to core\n")

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two processors")
    def test_taskset_crowds_two_ranks_onto_two_processors(self):
        two = self.cpus[:2]
        command = ["taskset", "-c", cpu_list(two), MPIEXEC, NUMPROC_FLAG, "2", *PREFLAGS,
                   "--bind-to", "none", PIBENCH_MPI, *POSTFLAGS, "1000000", "2"]
        result = run(command, env=quiet_environment())
        report_lines(result, "taskset")
        self.assertEqual(result.stderr.count(WARNING), 1, result.stderr)
        self.assertIn(f"pibench-mpi: warning: ranks 0 and 1 on host {self.host} share processors "
                      f"{cpu_list(two)} and ran 4 threads on those 2 processors", result.stderr)

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 3, "needs a processor that no rank is given")
    def test_processors_no_rank_may_use(self):
        result = mpirun(2, "1000", "1", oversubscribe=False,
                        flags=["--cpu-set", cpu_list(self.cpus[:2]), "--bind-to", "core"],
                        env=quiet_environment())
        report_lines(result, "two cores")
        idle = [cpu for cpu in range(os.cpu_count()) if cpu not in self.cpus[:2]]
        self.assertEqual(result.stderr,
                         f"pibench-mpi: note: {len(idle)} of the {os.cpu_count()} processors of "
                         f"host {self.host} ({cpu_list(idle)}) are in no rank's mask: its 2 ranks "
                         f"asked for 2 threads\n")

    def test_rank_lines_on_request(self):
        result = mpirun(2, "1000", "1", oversubscribe=False, flags=["--bind-to", "none"],
                        env=quiet_environment(PIBENCH_MPI_RANK_LINES="1"))
        self.assertEqual(len(report_lines(result, "rank lines")), 3)
        stderr = self.beside_the_note(result.stderr)
        lines = [RANK_LINE.fullmatch(line) for line in stderr.splitlines()]
        self.assertTrue(all(lines), stderr)
        self.assertEqual([m.groups() for m in lines],
                         [(str(k), self.host, "1", "1", cpu_list(self.cpus)) for k in (0, 1)])


TOOL = Path(__file__).resolve().parent.parent / "tools" / "scaling-report"


@unittest.skipUnless(OPEN_MPI, "the layouts' default launcher is Open MPI's mpirun")
class Layouts(unittest.TestCase):
    @unittest.skipIf(processors() < 2, "needs two processors for two layouts")
    def test_the_report_runs_every_layout_of_two_processors(self):
        # Steps for about 0.2 s on one thread, long enough to time on two.
        ticks = report_lines(run([PIBENCH, "100000000", "1"]), "calibration")[2]
        begin, end = map(int, re.findall(r"-?\d+", ticks.split("(")[1]))
        steps = min(2**31 - 1, int(100000000 * 0.2 / max((end - begin) / 1000, 0.001)))
        out = Path(tempfile.mkdtemp(prefix="pibench-layouts-"))
        self.addCleanup(shutil.rmtree, out)
        launcher = f"{MPIEXEC} -n {{ranks}} --map-by slot:pe={{threads}} --bind-to core"
        result = run([sys.executable, str(TOOL), "--layouts", "2", "--steps", str(steps),
                      "--repeat", "1", "--pibench", PIBENCH, "--pibench-mpi", PIBENCH_MPI,
                      "--launcher", launcher, "--out", str(out)], env=quiet_environment())
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = (out / "layouts.csv").read_text().splitlines()
        self.assertEqual([row.split(",")[:4] for row in rows[1:]],
                         [["1 x 2", "1", "2", "2"], ["2 x 1", "2", "1", "1 1"],
                          ["no MPI", "", "2", "2"]])
        self.assertTrue((out / "layouts.json").exists())


def marked_processes(marker):
    """The live processes whose environment holds marker=1, by MPI rank."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read().rsplit(")", 1)[1].split()
        except (OSError, ValueError):
            continue
        if env.get(marker.encode()) != b"1" or stat[0] == "Z":
            continue
        rank = env.get(b"OMPI_COMM_WORLD_RANK")
        if rank is not None:
            # The processor time it has used, in clock ticks.
            found[int(rank)] = (int(entry), int(stat[11]) + int(stat[12]))
    return found


class KillsRanks:
    """A rank killed while it computes, as when its node fails: the job must
    end, with an error that names it, and leave no rank behind."""

    def kill_while_computing(self, victim, launch=None, rank_count=3):
        """Starts pibench-mpi through `launch` (a local mpirun of three ranks by
        default), kills rank `victim` once every rank computes, and checks how
        the job ends."""
        marker = f"PIBENCH_TEST_JOB_{os.getpid()}_{victim}"
        env = dict(mpi_environment(), **{marker: "1"})
        if launch is None:
            launch = [MPIEXEC, NUMPROC_FLAG, str(rank_count), *PREFLAGS, "--oversubscribe"]
        # Far more steps than the test will wait for.
        command = [*launch, PIBENCH_MPI, *POSTFLAGS, "100000000000000", "1"]
        job = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env, start_new_session=True)
        try:
            deadline = time.monotonic() + TIMEOUT
            ticks = os.sysconf("SC_CLK_TCK")
            while True:
                ranks = marked_processes(marker)
                # Every rank has spent a tenth of a second of processor time in the sum.
                if len(ranks) == rank_count and all(t >= ticks // 10 for _, t in ranks.values()):
                    break
                if job.poll() is not None or time.monotonic() > deadline:
                    self.fail(f"the ranks never all computed: {ranks}, {job.poll()}")
                time.sleep(0.05)
            os.kill(ranks[victim][0], signal.SIGKILL)
            killed = time.monotonic()
            try:
                out, err = job.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                self.fail(f"the job went on for 30 s after rank {victim} was killed")
            took = time.monotonic() - killed
        finally:
            # The ranks too: Open MPI gives each a process group of its own.
            launches.end_session(job.pid)
            if job.poll() is None:
                job.kill()
            job.communicate()
        launches.keep(f"the job (status {job.returncode})", f"--- stdout\n{out}\n--- stderr\n{err}")
        print(f"rank {victim} killed: the job ended {took:.2f} s later, status "
              f"{job.returncode}", file=sys.stderr)
        self.assertNotEqual(job.returncode, 0)
        self.assertEqual(out, "")
        self.assertRegex(err, rf"process rank {victim} with PID \d+ on node \S+ exited on "
                              r"signal 9")
        # The other ranks go with it.
        for _ in range(100):
            left = marked_processes(marker)
            if not left:
                break
            time.sleep(0.05)
        self.assertEqual(left, {}, "ranks left behind")


@unittest.skipUnless(OPEN_MPI and os.path.isdir("/proc"),
                     "finds Open MPI's ranks through their environment in /proc")
class RankDeath(KillsRanks, unittest.TestCase):
    def test_a_rank_other_than_zero_is_killed(self):
        self.kill_while_computing(1)

    def test_rank_zero_is_killed(self):
        self.kill_while_computing(0)


@unittest.skipUnless(OPEN_MPI and os.path.isdir("/proc"),
                     "finds Open MPI's ranks through their environment in /proc")
class Timeouts(unittest.TestCase):
    """A job that outlasts its timeout is ended with its ranks, which Open MPI
    puts in process groups of their own."""

    def outlast(self, launch):
        """Runs `launch(command, env, seconds)` on a job far longer than
        `seconds`, lengthening the timeout until the ranks had started
        before it; returns what was left of them afterwards."""
        for seconds in (4, 12, 36):
            marker = f"PIBENCH_TEST_TIMEOUT_{os.getpid()}_{seconds}"
            env = dict(mpi_environment(), **{marker: "1"})
            command = [MPIEXEC, NUMPROC_FLAG, "2", *PREFLAGS, "--oversubscribe", PIBENCH_MPI,
                       *POSTFLAGS, "100000000000000", "1"]
            seen = []
            watching = threading.Event()

            def watch():
                while not watching.is_set():
                    seen.append(len(marked_processes(marker)))
                    time.sleep(0.05)

            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                launch(command, env, seconds)
            finally:
                watching.set()
                watcher.join()
            if max(seen, default=0) == 2:
                return marked_processes(marker)
        self.fail("the ranks never started")

    def test_the_tests_own_timeout(self):
        def launch(command, env, seconds):
            with self.assertRaisesRegex(AssertionError, f"no end after {seconds} s"):
                launches.run(command, seconds, env=env, capture_output=True, text=True)
        self.assertEqual(self.outlast(launch), {})

    def test_mpi_launch_for_ctest(self):
        def launch(command, env, seconds):
            result = launches.run([sys.executable, str(Path(__file__).with_name("mpi_launch.py")),
                                   str(seconds), *command], seconds + 60, env=env,
                                  capture_output=True, text=True)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(f"no end after {seconds} s, killed", result.stderr)
        self.assertEqual(self.outlast(launch), {})


@unittest.skipUnless(OPEN_MPI, "uses Open MPI's hostfile and rsh agent")
class TwoHosts(KillsRanks, unittest.TestCase):
    def setUp(self):
        need_namespaces(self)
        self.dir = Path(tempfile.mkdtemp(prefix="pibench-hosts-"))
        self.addCleanup(shutil.rmtree, self.dir)

    def test_ranks_on_two_hosts_talk_over_tcp(self):
        with Hosts(2) as hosts:
            launch = open_mpi_launch(hosts, MPIEXEC, self.dir) + [NUMPROC_FLAG, "4", "--map-by",
                                                                  "node"]

            # Where each rank runs: two ranks in each host's own network stack.
            probe = run(launch + ["sh", "-c", 'echo "$OMPI_COMM_WORLD_RANK '
                                              '$(readlink /proc/self/ns/net)"'])
            self.assertEqual(probe.returncode, 0, probe.stderr)
            where = dict(line.split() for line in probe.stdout.splitlines())
            self.assertEqual(sorted(where), ["0", "1", "2", "3"])
            self.assertEqual(where["0"], where["2"])
            self.assertEqual(where["1"], where["3"])
            self.assertNotEqual(where["0"], where["1"])

            result = run(launch + ["-x", "PIBENCH_MPI_RANK_LINES=1", PIBENCH_MPI, "1000003", "1"])
            self.assertEqual(report_lines(result, "two hosts")[0], pibench_line1("1000003", "1"))
            # Nothing but the rank lines, which see each pair of ranks on its own host.
            lines = [RANK_LINE.fullmatch(line) for line in result.stderr.splitlines()]
            self.assertTrue(lines and all(lines), result.stderr)
            self.assertEqual({m.group(1): m.group(2) for m in lines},
                             {"0": hosts.names[0], "1": hosts.names[1],
                              "2": hosts.names[0], "3": hosts.names[1]})


    def test_a_rank_on_the_other_host_is_killed(self):
        # As when that node fails: rank 1 runs in the second host.
        with Hosts(2) as hosts:
            launch = open_mpi_launch(hosts, MPIEXEC, self.dir) + [NUMPROC_FLAG, "4", "--map-by",
                                                                  "node"]
            self.kill_while_computing(1, launch=launch, rank_count=4)

if __name__ == "__main__":
    if not (PIBENCH and PIBENCH_MPI and MPIEXEC):
        sys.exit("mpi_e2e_test.py: set PIBENCH, PIBENCH_MPI and MPIEXEC")
    launches.main()
