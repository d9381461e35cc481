"""Runs one MPI command line for CTest: lets Open MPI run as root when the
tests do (it refuses otherwise) and bounds the whole job with a timeout.

Usage: mpi_launch.py SECONDS COMMAND...
"""

import os
import subprocess
import sys

from launches import end_session


def mpi_environment():
    env = dict(os.environ)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    return env


def fake_load(env, fake_loadavg, load):
    """env with the fake load average preloaded, reading `load`: one number
    for all three averages, or the 1-, 5- and 15-minute ones apart."""
    loads = " ".join(map(str, load)) if isinstance(load, (list, tuple)) else str(load)
    faked = dict(env, LD_PRELOAD=fake_loadavg, PIBENCH_FAKE_LOAD=loads)
    # A sanitized build wants its runtime first; the fake comes first instead.
    faked["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                   "verify_asan_link_order=0"]))
    return faked


def quiet_machine(env, fake_loadavg):
    """env with the machine made quiet for the OpenMP runtime, so that teams
    are what the placement gives: libgomp sees a 15-minute load of 0 through
    the preloaded fake, and LLVM's libomp counts only its own threads."""
    quiet = dict(env, KMP_DYNAMIC_MODE="thread_limit")
    return fake_load(quiet, fake_loadavg, 0) if fake_loadavg else quiet


def main():
    seconds, command = float(sys.argv[1]), sys.argv[2:]
    job = subprocess.Popen(command, env=mpi_environment(), start_new_session=True)
    try:
        return job.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        # Every process of its session: Open MPI gives each rank a process
        # group of its own.
        end_session(job.pid)
        job.kill()
        job.wait()
        print(f"mpi_launch.py: {' '.join(command)}: no end after {seconds:g} s, killed",
              file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
