"""A scratch Slurm cluster for the tests: munged with a key and socket of its
own, slurmctld and one slurmd per node, all started here as root from a
generated slurm.conf in a scratch folder, and stopped by their process ids.

One node is this machine. Two or more nodes are network namespaces on a
bridge (tests/hosts.py), each slurmd under a host name and a temporary
folder of its own (the same path on each), the controller beside the first.

Its ports are two that are free when it starts, below the kernel's ephemeral
range (where any program's outgoing connection may take one), or above it
where it starts too low; where another program takes them first, it stops
the daemons of that attempt, by their process ids, and starts again on two
others.
"""

import ctypes
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import launches
from hosts import Hosts, namespaces_unavailable

DAEMONS = ("munged", "slurmctld", "slurmd", "srun", "sbatch", "salloc", "sinfo", "unshare",
           "nsenter")
SUBNET = "10.199.0.0/24"
# Starts on ports that another program bound first, before giving up.
PORT_TRIES = 5
PR_SET_PDEATHSIG = 1


def ephemeral_range():
    """The first and last ports of the kernel's ephemeral range."""
    try:
        low, high = Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[:2]
        return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


def port_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("", port))
        except OSError:
            return False
    return True


def free_port_pair(candidates=None):
    """The first of two consecutive TCP ports free now, below the ephemeral
    range (above it where it starts too low to leave room): the first pair
    free among candidates, by default random ones."""
    low, high = ephemeral_range()
    floor, ceiling = (10000 if low > 11000 else 1024), low
    if ceiling - floor < 100:
        floor, ceiling = high + 1, 65536
    if candidates is None:
        pick = random.SystemRandom()
        candidates = (pick.randrange(floor, ceiling - 1) for _ in range(200))
    for port in candidates:
        if port_free(port) and port_free(port + 1):
            return port
    raise RuntimeError(f"Slurm cluster: no two free ports next to each other in "
                       f"{floor}-{ceiling - 1}")


def listening(pid, port):
    """Whether process pid holds a socket listening on TCP port `port`."""
    try:
        mine = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    except OSError:
        return False
    for table in ("tcp", "tcp6"):
        try:
            rows = Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # Local address, state (0A is LISTEN), socket inode.
            if (int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A"
                    and f"socket:[{fields[9]}]" in mine):
                return True
    return False


def die_with_this_process():
    """In a daemon's child before exec: killed if the test that started it
    dies first (a test's timeout), rather than left running. Linux sends it
    when the thread that started the daemon ends: the tests start them from
    their main thread."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def unavailable(nodes):
    """Why a cluster of this many nodes cannot be started here, or None."""
    if not (hasattr(os, "geteuid") and os.geteuid() == 0):
        return "the Slurm daemons are started as root, and this is not root"
    missing = [tool for tool in DAEMONS if shutil.which(tool) is None]
    if missing:
        return (f"{', '.join(missing)} not found: Debian's slurmctld, slurmd, slurm-client, "
                "munge and util-linux bring them")
    if nodes > 1:
        return namespaces_unavailable()
    return None


def hardware_line():
    """What slurmd detects on this machine, less the node name and memory:
    a node whose declared processors differ from it is drained."""
    line = subprocess.run(["slurmd", "-C"], capture_output=True, text=True, timeout=60,
                          check=True).stdout.splitlines()[0]
    return " ".join(word for word in line.split()
                    if not word.startswith(("NodeName=", "RealMemory=")))


class SlurmCluster:
    def __init__(self, nodes=1, settings=None):
        """settings: slurm.conf lines of the test's own, {"SlurmdTimeout": "10"},
        added to those below (which must not already set them)."""
        self.nodes = nodes
        self.settings = dict(settings or {})
        self.daemons = []  # (name, Popen), in the order started
        self.hosts = None
        self.port = None  # slurmctld's; slurmd's is the next

    # -- set-up ---------------------------------------------------------------

    def __enter__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="pibench-slurm-"))
        try:
            self.start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def start(self):
        (self.dir / "state").mkdir()
        (self.dir / "log").mkdir()
        # Temporary files of the jobs: PMIx's per-step folders and Open MPI's
        # session folders must not meet across simulated nodes.
        self.node_tmp = self.dir / "node-tmp"
        self.node_tmp.mkdir()
        key = self.dir / "munge.key"
        key.write_bytes(os.urandom(1024))
        key.chmod(0o400)
        self.munge_socket = self.dir / "munge.socket"
        self.daemon("munged", ["munged", "-F", "-f", f"--socket={self.munge_socket}",
                               f"--key-file={key}", f"--pid-file={self.dir / 'munged.pid'}",
                               f"--seed-file={self.dir / 'munged.seed'}",
                               f"--log-file={self.dir / 'log' / 'munged.log'}"])
        self.wait_for(lambda: self.munge_socket.exists(), "munged's socket")

        if self.nodes == 1:
            self.names = [subprocess.run(["hostname"], capture_output=True, text=True,
                                         check=True).stdout.strip()]
            addresses = [None]
        else:
            self.hosts = Hosts(self.nodes).__enter__()
            self.names = list(self.hosts.names)
            addresses = [f"10.199.0.{k + 1}" for k in range(self.nodes)]
        self.conf = self.dir / "slurm.conf"
        # Ports free a moment ago may be another's by the time a daemon binds
        # them: another cluster's, another program's.
        for attempt in range(1, PORT_TRIES + 1):
            self.port = self.pick_port()
            self.conf.write_text(self.config(addresses))
            first = len(self.daemons)
            try:
                self.start_slurm()
                return
            except RuntimeError:
                if attempt == PORT_TRIES or not self.port_was_taken(first):
                    raise
            # A controller that bound its port stays up when slurmd could not:
            # stopped here, it holds nothing of the next attempt's.
            self.stop(self.daemons[first:])
            del self.daemons[first:]
            shutil.rmtree(self.dir / "state")
            (self.dir / "state").mkdir()

    def pick_port(self):
        return free_port_pair()

    def start_slurm(self):
        controller = self.daemon("slurmctld", self.on_node(
            0, ["slurmctld", "-D", "-f", str(self.conf)], own_tmp=False))
        self.wait_for(lambda: listening(controller.pid, self.port),
                      f"slurmctld listening on port {self.port}", seconds=90)
        for k in range(self.nodes):
            self.daemon(f"slurmd {self.names[k]}",
                        self.on_node(k, ["slurmd", "-D", "-N", self.names[k], "-f",
                                         str(self.conf)]))
        self.wait_for(self.all_idle, "every node idle", seconds=90)

    def port_was_taken(self, first):
        """Whether a daemon started since the first'th could not bind its port."""
        log = self.dir / "log"
        paths = [log / f"{name.split()[0]}-{k}.out"
                 for k, (name, _) in enumerate(self.daemons) if k >= first]
        paths += log.glob(f"*-{self.port}.log")
        return any(path.exists() and "Address already in use" in path.read_text(errors="replace")
                   for path in paths)

    def config(self, addresses):
        port = self.port
        hardware = hardware_line()
        nodes = "\n".join(
            f"NodeName={name}{f' NodeAddr={addr}' if addr else ''} {hardware} State=UNKNOWN"
            for name, addr in zip(self.names, addresses))
        d = self.dir
        own = "".join(f"{key}={value}\n" for key, value in self.settings.items())
        # Job ids of this cluster's own: Open MPI names a step's shared-memory
        # segments (in /dev/shm, shared by every cluster here) after its job
        # and step, and two clusters' job 1 on one host would write into each
        # other's segments: wrong sums, crashes, help banners about open(2).
        first_job = 1 + random.SystemRandom().randrange(1, 60000) * 1000
        return f"""\
ClusterName=pibench
SlurmctldHost={self.names[0]}{f'({addresses[0]})' if addresses[0] else ''}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.munge_socket}
SlurmctldPort={port}
SlurmdPort={port + 1}
FirstJobId={first_job}
StateSaveLocation={d / 'state'}
SlurmdSpoolDir={d / 'spool-%n'}
SlurmctldPidFile={d / 'slurmctld.pid'}
SlurmdPidFile={d / 'slurmd-%n.pid'}
SlurmctldLogFile={d / 'log' / f'slurmctld-{port}.log'}
SlurmdLogFile={d / 'log' / f'slurmd-%n-{port}.log'}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
TmpFS={self.node_tmp}
InactiveLimit=0
KillWait=5
{own}{nodes}
PartitionName=pibench Nodes=ALL Default=YES MaxTime=INFINITE State=UP
"""

    def on_node(self, k, command, own_tmp=True):
        """command as node k runs it: in its network namespace (entered alone,
        so that the machine's /sys and cgroups stay), under its host name,
        and with a /tmp of its own, which PMIx's per-step folders need."""
        if self.nodes == 1:
            return command
        name = self.names[k]
        setup = f'hostname "{name}"'
        if own_tmp:
            # The same path on every node, each node's own folder behind it.
            tmp = self.dir / f"tmp-{name}"
            tmp.mkdir(exist_ok=True)
            setup += f' && mount --bind "{tmp}" "{self.node_tmp}"'
        return ["nsenter", f"--net=/var/run/netns/{name}", "unshare", "--uts", "--mount",
                "sh", "-c", setup + ' && exec "$@"', "sh", *command]

    def daemon(self, name, command):
        log = open(self.dir / "log" / f"{name.split()[0]}-{len(self.daemons)}.out", "w")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, env=self.env(),
                                   preexec_fn=die_with_this_process)
        log.close()
        self.daemons.append((name, process))
        return process

    def wait_for(self, ready, what, seconds=30):
        deadline = time.monotonic() + seconds
        while not ready():
            dead = [name for name, p in self.daemons if p.poll() is not None]
            if dead or time.monotonic() > deadline:
                raise RuntimeError(f"Slurm cluster: no {what} after {seconds} s"
                                   f"{'; ended: ' + ', '.join(dead) if dead else ''}\n"
                                   + self.logs())
            time.sleep(0.2)

    def all_idle(self):
        result = self.client(["sinfo", "-h", "-N", "-o", "%N %T"], timeout=20)
        states = dict(line.split() for line in result.stdout.splitlines() if line.strip())
        return sorted(states) == sorted(self.names) and set(states.values()) == {"idle"}

    def logs(self):
        text = []
        for path in sorted((self.dir / "log").iterdir()):
            lines = path.read_text(errors="replace").splitlines()[-15:]
            text.append(f"--- {path.name}\n" + "\n".join(lines))
        return "\n".join(text)

    # -- use ------------------------------------------------------------------

    def env(self, **extra):
        env = dict(os.environ, SLURM_CONF=str(getattr(self, "conf", "")), **extra)
        if self.nodes > 1:
            env["TMPDIR"] = str(self.node_tmp)
            # Open MPI between the namespaces: TCP over the bridge only.
            env.update(OMPI_MCA_btl="self,tcp", OMPI_MCA_pml="ob1",
                       OMPI_MCA_btl_tcp_if_include=SUBNET, OMPI_MCA_oob_tcp_if_include=SUBNET)
        return env

    def client(self, command, timeout, env=None, cwd=None):
        """A Slurm command as a user on the first node runs it."""
        full = ["nsenter", f"--net=/var/run/netns/{self.names[0]}", *command] \
            if self.nodes > 1 else command
        try:
            return launches.run(full, timeout, capture_output=True, text=True,
                                env=env or self.env(), cwd=cwd)
        except AssertionError as timed_out:
            # Cancel what it left queued or running, once, then fail.
            scancel = full[:len(full) - len(command)] + ["scancel", "--user=root"]
            try:
                launches.run(scancel, 30, capture_output=True, env=self.env())
            except AssertionError:
                pass
            raise AssertionError(f"{timed_out}\n" + self.logs())

    # -- tear-down ------------------------------------------------------------

    def processes_of_this_cluster(self):
        if not hasattr(self, "conf"):
            return []
        conf = f"SLURM_CONF={self.conf}".encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if conf in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                continue
        return [pid for pid in found if pid != os.getpid()]

    def stop(self, daemons):
        """Ends the daemons given, newest first, by their process ids."""
        for name, process in reversed(daemons):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for name, process in reversed(daemons):
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def wait_for_jobs(self):
        """Jobs end first: a step whose slurmd has gone would wait for it for
        ever. Only where the controller runs to say so."""
        controller = [p for name, p in self.daemons if name == "slurmctld"]
        if not controller or controller[0].poll() is not None or not hasattr(self, "conf"):
            return
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                queue = subprocess.run(
                    (["nsenter", f"--net=/var/run/netns/{self.names[0]}"] if self.nodes > 1 else [])
                    + ["squeue", "-h"], capture_output=True, text=True, timeout=20,
                    env=self.env())
            except subprocess.TimeoutExpired:
                return
            if queue.returncode != 0 or not queue.stdout.strip():
                return
            time.sleep(0.2)

    def __exit__(self, *exc):
        try:
            self.wait_for_jobs()
        finally:
            # Only the daemons started here, by their process ids, whatever
            # went wrong before.
            self.stop(self.daemons)
            self.daemons = []
            # And what those daemons started and left behind: step daemons of
            # this cluster, known by the configuration they were given.
            for pid in self.processes_of_this_cluster():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            if self.hosts is not None:
                self.hosts.__exit__()
                self.hosts = None
            shutil.rmtree(self.dir, ignore_errors=True)
