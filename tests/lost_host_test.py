"""A host that stops answering while pibench-mpi computes: cut off by
nftables in its network namespace (policy drop on input and output, its own
loopback left alone), as when a node's network fails.

FailedStart: three simulated hosts, the third unable to start or to reach
the second; once the job has ended, by mpirun's --timeout or the test's own,
no process of it may be left on any host.

Mpirun: two simulated hosts, a rank on each; with Open MPI's out-of-band
keepalive set (the environment, a --mca line, or a params file) the job
must end within BOUND seconds, non-zero, naming the lost host, and leave no
process on either host while the cut stays.

SlurmNode: the same cut under Slurm's srun on two simulated nodes of a
cluster whose SlurmdTimeout is a few seconds: the step must end once the
controller declares the node down, naming it, and the lost node's rank must
go once the node answers again.

The environment names PIBENCH, PIBENCH_MPI and MPIEXEC. Needs root, network
namespaces and nft (Debian's nftables); skips without them, and fails
instead on CI.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import launches
from hosts import Hosts, need_namespaces, open_mpi_launch
from mpi_launch import mpi_environment
from slurm_cluster import SlurmCluster, unavailable as slurm_unavailable

PIBENCH = os.environ.get("PIBENCH", "")
PIBENCH_MPI = os.environ.get("PIBENCH_MPI", "")
MPIEXEC = os.environ.get("MPIEXEC", "")
# Open MPI's out-of-band keepalive, as docs/mpi.md gives it for runs across hosts.
KEEPALIVE = {"oob_tcp_keepalive_time": "5", "oob_tcp_keepalive_intvl": "2",
             "oob_tcp_keepalive_probes": "3"}
# Seconds from the cut to the job's end. About 10 s measured, quiet or loaded;
# the rest is margin for a busy machine.
BOUND = 45
# How long the run would last uncut: far longer than the test waits.
RUN_SECONDS = 60
CUT = """table inet pibench_cut {
  chain input { type filter hook input priority 0; policy drop; iif "lo" accept; }
  chain output { type filter hook output priority 0; policy drop; oif "lo" accept; }
}
"""


def need_nft(test):
    need_namespaces(test)
    if shutil.which("nft") is None:
        reason = "nft not found (Debian's nftables)"
        if os.environ.get("CI"):
            test.fail(reason)
        test.skipTest(reason)


def cut(host):
    launches.run(["ip", "netns", "exec", host, "nft", "-f", "-"], timeout=30, input=CUT,
                 text=True, capture_output=True).check_returncode()


def lift(host):
    subprocess.run(["ip", "netns", "exec", host, "nft", "delete", "table", "inet", "pibench_cut"],
                   capture_output=True, timeout=30)


def processes_in(host):
    """{pid: (name, processor ticks)} of the processes in host's network namespace."""
    pids = subprocess.run(["ip", "netns", "pids", host], capture_output=True, text=True,
                          timeout=30).stdout.split()
    found = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                head, tail = f.read().rsplit(")", 1)
            fields = tail.split()
        except OSError:
            continue
        if fields[0] != "Z":
            found[int(pid)] = (head.split("(", 1)[1], int(fields[11]) + int(fields[12]))
    return found


def ranks_in(host, name):
    return {pid: ticks for pid, (comm, ticks) in processes_in(host).items() if comm == name}


def kill_all_in(hosts):
    """Whatever is left in the test's own namespaces."""
    for host in hosts:
        for pid in processes_in(host):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def steps_for(seconds, ranks):
    """A step count that keeps `ranks` ranks of one thread busy for about
    `seconds`, from a timed run of pibench on one thread."""
    steps = 10**8
    while True:
        result = launches.run([PIBENCH, str(steps), "1"], timeout=120, capture_output=True,
                              text=True)
        ms = [int(n) for n in re.findall(r"\((-?\d+), (-?\d+)\)", result.stdout)[1]]
        ms = ms[1] - ms[0]
        if ms >= 200 or steps >= 2**31 - 1:
            return int(steps * ranks * seconds * 1000 / max(ms, 1))
        steps = min(2**31 - 1, steps * 10)


def wait_until_computing(hosts, job, name, deadline):
    """Waits until every host holds a rank of `name` that has used a tenth of
    a second of processor time."""
    ticks = os.sysconf("SC_CLK_TCK")
    while True:
        seen = {host: ranks_in(host, name) for host in hosts}
        if all(any(t >= ticks // 10 for t in ranks.values()) for ranks in seen.values()):
            return
        if job.poll() is not None or time.monotonic() > deadline:
            raise AssertionError(f"the ranks never all computed: {seen}, status {job.poll()}")
        time.sleep(0.05)


def wait_for_end(job, seconds):
    """The job's (status, stdout, stderr, seconds taken), or None if it ran on."""
    began = time.monotonic()
    try:
        out, err = job.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None
    return job.returncode, out, err, time.monotonic() - began


def left_behind(hosts):
    """Each host's processes, once none is left or after 10 s."""
    for _ in range(100):
        left = {h: processes_in(h) for h in hosts.names}
        if not any(left.values()):
            break
        time.sleep(0.1)
    return left


class Mpirun(unittest.TestCase):
    def setUp(self):
        need_nft(self)
        self.dir = Path(tempfile.mkdtemp(prefix="pibench-lost-"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.steps = str(steps_for(RUN_SECONDS, 2))

    def cut_while_computing(self, flags=(), env=None):
        """Runs two ranks, one on each of two hosts, cuts the second host off
        once both compute, and checks how the job ends and what it leaves."""
        with Hosts(2) as hosts:
            command = open_mpi_launch(hosts, MPIEXEC, self.dir) + [
                "-n", "2", "--map-by", "node", *flags, PIBENCH_MPI, self.steps, "1"]
            job = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=env or mpi_environment(),
                                   start_new_session=True)
            cut_off = hosts.names[1]
            try:
                wait_until_computing(hosts.names, job, "pibench-mpi", time.monotonic() + 120)
                cut(cut_off)
                ended = wait_for_end(job, BOUND)
                if ended is None:
                    launches.keep("left on each host",
                                  repr({h: processes_in(h) for h in hosts.names}))
                    self.fail(f"the job went on for {BOUND} s after {cut_off} was cut off")
                status, out, err, took = ended
                launches.keep(f"the job (status {status}, {took:.1f} s after the cut)",
                              f"--- stdout\n{out}\n--- stderr\n{err}")
                print(f"{cut_off} cut off: the job ended {took:.1f} s later, status {status}",
                      file=sys.stderr)
                self.assertNotEqual(status, 0)
                self.assertEqual(out, "")
                # Open MPI names the host it lost.
                self.assertIn("ORTE has lost communication with a remote daemon.", err)
                self.assertRegex(err, rf"Remote daemon: +\[\[\d+,0\],1\] on node {cut_off}\n")
                # Nothing left on either host, with the cut still in place.
                self.assertEqual(left_behind(hosts), {h: {} for h in hosts.names},
                                 "processes left behind")
            finally:
                launches.end_session(job.pid)
                kill_all_in(hosts.names)
                job.communicate()
                lift(cut_off)

    def test_keepalive_from_the_environment(self):
        env = dict(mpi_environment(), **{f"OMPI_MCA_{k}": v for k, v in KEEPALIVE.items()})
        self.cut_while_computing(env=env)

    def test_keepalive_on_the_command_line(self):
        flags = [word for k, v in KEEPALIVE.items() for word in ("--mca", k, v)]
        self.cut_while_computing(flags=flags)

    def test_keepalive_from_a_params_file(self):
        # $HOME/.openmpi/mca-params.conf, read by mpirun and each host's daemon.
        home = self.dir / "home"
        (home / ".openmpi").mkdir(parents=True)
        (home / ".openmpi" / "mca-params.conf").write_text(
            "".join(f"{k} = {v}\n" for k, v in KEEPALIVE.items()))
        self.cut_while_computing(env=dict(mpi_environment(), HOME=str(home)))


# The job's own time limit in the failed starts below: mpirun --timeout.
JOB_TIMEOUT = 15


def partition(host, peer_address):
    """Drops host's traffic to and from one peer, as a broken link between two
    nodes does: the rest of the network still answers."""
    rules = (f"table inet pibench_cut {{\n"
             f"  chain input {{ type filter hook input priority 0; ip saddr {peer_address} drop; }}\n"
             f"  chain output {{ type filter hook output priority 0; ip daddr {peer_address} drop; }}\n"
             f"}}\n")
    launches.run(["ip", "netns", "exec", host, "nft", "-f", "-"], timeout=30, input=rules,
                 text=True, capture_output=True).check_returncode()


class FailedStart(unittest.TestCase):
    """A job that cannot start on one of three hosts: when it has ended, by
    mpirun's --timeout or by the test's own, nothing of it is left on any host."""

    def setUp(self):
        need_nft(self)
        self.dir = Path(tempfile.mkdtemp(prefix="pibench-start-"))
        self.addCleanup(shutil.rmtree, self.dir)

    def test_nothing_is_left_on_any_host(self):
        # The third host's link down: its daemon never reports, and mpirun
        # gives up on the start. Or the third host cannot reach the second,
        # so their ranks never connect: the job's timeout ends it, or the test's.
        cases = [("link down", "job", "ORTE was unable to reliably start one or more daemons"),
                 ("no route to one peer", "job",
                  "The user-provided time limit for job execution has been reached"),
                 ("no route to one peer", "test", None)]
        for failure, limit, said in cases:
            with self.subTest(failure=failure, limit=limit), Hosts(3) as hosts:
                bad = hosts.names[2]
                if failure == "link down":
                    launches.run(["ip", "-n", bad, "link", "set", "eth0", "down"], timeout=30,
                                 capture_output=True).check_returncode()
                else:
                    partition(bad, "10.199.0.2")
                flags = ["--timeout", str(JOB_TIMEOUT)] if limit == "job" else []
                command = open_mpi_launch(hosts, MPIEXEC, self.dir) + [
                    "-n", "6", "--map-by", "ppr:2:node", *flags, PIBENCH_MPI, "100000000000000",
                    "1"]
                job = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, env=mpi_environment(), start_new_session=True)
                try:
                    if limit == "job":
                        ended = wait_for_end(job, JOB_TIMEOUT + BOUND)
                        if ended is None:
                            self.fail(f"mpirun went on for {BOUND} s past its --timeout")
                        status, out, err, _ = ended
                        launches.keep(f"the job (status {status})",
                                      f"--- stdout\n{out}\n--- stderr\n{err}")
                        self.assertNotEqual(status, 0)
                        self.assertIn(said, err)
                    else:
                        # The tests' own bound: the whole session of the launch ends.
                        self.assertIsNone(wait_for_end(job, JOB_TIMEOUT))
                        launches.end_session(job.pid)
                    self.assertEqual(left_behind(hosts), {h: {} for h in hosts.names},
                                 "processes left behind")
                finally:
                    launches.end_session(job.pid)
                    kill_all_in(hosts.names)
                    job.communicate()


# The test cluster's own: slurmctld declares a node that has not answered for
# this many seconds down, and ends its jobs (Slurm's default is 300).
SLURMD_TIMEOUT = 10
# Seconds from the cut to srun's end: about 31 s measured with SlurmdTimeout=10
# (the node marked not responding at about 17 s, down at about 31 s).
SLURM_BOUND = 120


class SlurmNode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = slurm_unavailable(2) or (shutil.which("nft") is None and
                                          "nft not found (Debian's nftables)")
        if reason:
            if os.environ.get("CI"):
                raise AssertionError(f"cannot cut a Slurm node here: {reason}")
            raise unittest.SkipTest(reason)

    def test_a_lost_node_ends_the_step(self):
        steps = str(steps_for(RUN_SECONDS, 2))
        with SlurmCluster(2, {"SlurmdTimeout": str(SLURMD_TIMEOUT)}) as cluster:
            first, lost = cluster.names
            command = ["nsenter", f"--net=/var/run/netns/{first}", "srun", "--mpi=pmix",
                       "-N", "2", "-n", "2", "-c", "1", PIBENCH_MPI, steps, "1"]
            job = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=cluster.env(), start_new_session=True)
            try:
                wait_until_computing(cluster.names, job, "pibench-mpi", time.monotonic() + 120)
                cut(lost)
                ended = wait_for_end(job, SLURM_BOUND)
                if ended is None:
                    launches.keep("the cluster's logs", cluster.logs())
                    self.fail(f"the step went on for {SLURM_BOUND} s after {lost} was cut off")
                status, out, err, took = ended
                launches.keep(f"srun (status {status}, {took:.1f} s after the cut)",
                              f"--- stdout\n{out}\n--- stderr\n{err}")
                print(f"{lost} cut off: srun ended {took:.1f} s later, status {status}",
                      file=sys.stderr)
                # At least the timeout: the node's loss, not something else, ended it.
                self.assertGreaterEqual(took, SLURMD_TIMEOUT)
                self.assertNotEqual(status, 0)
                self.assertEqual(out, "")
                self.assertIn(f"srun: error: Node failure on {lost}\n", err)
                self.assertRegex(err, rf"STEP \d+\.0 ON {first} CANCELLED AT \S+ DUE TO NODE "
                                      r"FAILURE")
                # The job stays COMPLETING while the controller cleans up after it.
                for _ in range(150):
                    state = cluster.client(["scontrol", "show", "job"], timeout=30).stdout
                    if "JobState=COMPLETING" not in state:
                        break
                    time.sleep(0.2)
                self.assertRegex(state, r"JobState=NODE_FAIL Reason=NodeDown")
                # Rank 0's node is clean; the lost node's rank waits for its slurmd to
                # hear from the controller again.
                self.assertEqual(ranks_in(first, "pibench-mpi"), {})
                lift(lost)
                for _ in range(300):
                    if not ranks_in(lost, "pibench-mpi"):
                        break
                    time.sleep(0.2)
                self.assertEqual(ranks_in(lost, "pibench-mpi"), {},
                                 "rank 1 outlived its node's return")
            finally:
                launches.end_session(job.pid)
                job.communicate()
                lift(lost)


if __name__ == "__main__":
    if not (PIBENCH and PIBENCH_MPI and MPIEXEC):
        sys.exit("lost_host_test.py: set PIBENCH, PIBENCH_MPI and MPIEXEC")
    launches.main()
