"""Simulated hosts for the tests that cross a network: network namespaces
on a bridge, each with an address of its own."""

import os
import shutil
import subprocess
from pathlib import Path


class Hosts:
    """Network namespaces on a bridge, each one a host with an address of its
    own; the bridge sits in a namespace of its own too, so that nothing is
    added to the machine's own network."""

    def __init__(self, count):
        tag = f"pib{os.getpid() % 100000}"
        self.names = [f"{tag}h{k}" for k in range(count)]
        self.switch = f"{tag}sw"
        self.created = []

    def ip(self, *args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)

    def __enter__(self):
        try:
            for name in [self.switch, *self.names]:
                self.ip("netns", "add", name)
                self.created.append(name)
            self.ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
            self.ip("-n", self.switch, "link", "set", "br0", "up")
            for k, name in enumerate(self.names):
                self.ip("link", "add", "eth0", "netns", name, "type", "veth",
                        "peer", "name", f"port{k}", "netns", self.switch)
                self.ip("-n", name, "addr", "add", f"10.199.0.{k + 1}/24", "dev", "eth0")
                self.ip("-n", name, "link", "set", "eth0", "up")
                self.ip("-n", name, "link", "set", "lo", "up")
                self.ip("-n", self.switch, "link", "set", f"port{k}", "master", "br0")
                self.ip("-n", self.switch, "link", "set", f"port{k}", "up")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        # Removing a namespace removes its end of each veth pair, and so both.
        for name in reversed(self.created):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
        self.created = []


def namespaces_unavailable():
    """Why network namespaces cannot be made here, or None."""
    if shutil.which("ip") is None:
        return "ip (iproute2) is not installed"
    probe = f"pibprobe{os.getpid() % 100000}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True,
                          timeout=30)
    if made.returncode != 0:
        return f"cannot create a network namespace: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=30)
    return None


def need_namespaces(test):
    """Skips the test, saying why, where namespaces cannot be made; on CI,
    which must exercise the network between hosts, fails it instead."""
    reason = namespaces_unavailable()
    if reason:
        if os.environ.get("CI"):
            test.fail(reason)
        test.skipTest(reason)


def open_mpi_launch(hosts, mpiexec, scratch, slots=2):
    """The start of an mpirun command line that runs in the first host and
    reaches the others as over ssh: a hostfile with `slots` per host, and an
    rsh agent that enters each host's namespace. Each host gets a host name
    and a temporary folder of its own, as separate machines would: two
    daemons sharing one session folder corrupt each other's PMIx store."""
    scratch = Path(scratch)
    for name in hosts.names:
        (scratch / name).mkdir(exist_ok=True)
    agent = scratch / "agent"
    # Open MPI runs "AGENT HOST COMMAND..." as it would ssh.
    agent.write_text('#!/bin/sh\nhost=$1\nshift\n'
                     f'exec ip netns exec "$host" unshare --uts env TMPDIR="{scratch}/$host" '
                     'sh -c \'hostname "$1" && shift && eval "$*"\' sh "$host" "$@"\n')
    agent.chmod(0o755)
    hostfile = scratch / "hostfile"
    hostfile.write_text("".join(f"{name} slots={slots}\n" for name in hosts.names))
    first = hosts.names[0]
    return ["ip", "netns", "exec", first, "unshare", "--uts",
            "sh", "-c", 'hostname "$1" && shift && exec "$@"', "sh", first,
            "env", f"TMPDIR={scratch / first}",
            mpiexec, "--hostfile", str(hostfile), "--mca", "plm_rsh_agent", str(agent),
            "--mca", "pml", "ob1", "--mca", "btl", "self,tcp",
            # Several daemons on one machine: without this, Open MPI 4.1 may crash
            # sharing its topology in memory.
            "--mca", "rtc_hwloc_vmhole", "none"]
