#!/usr/bin/env python3
"""How pibench-mpi's run scales with the number of hosts: simulated hosts
(network namespaces on a bridge, as in the tests), two ranks of one thread
on each, over TCP. For each host count it reports, as medians, with Open
MPI's defaults and with OMPI_MCA_plm_rsh_no_tree_spawn=1 (mpirun starts
every host's daemon itself), in runs that alternate between the two:

  launch to report: mpirun started to mpirun ended, as a user waits for it;
  line 3:           the run itself, as pibench-mpi times it;
  combine:          line 3 of a run of one step per rank (the barrier, the
                    region and the gather), as a share of line 3.

It also gives the most file descriptors mpirun held, and the neighbour
entries (ARP) of the first host, mpirun's, after the runs. Runs that Open
MPI's exit race failed after a whole report count, as in the scaling
report, and are counted.

Run it as root from the project root after a release build:
  python3 bench/hosts_sweep.py [STEPS] [REPEAT] [HOSTS,...]
All the hosts share this machine's processors, so past its processor count
the ranks compete for them.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from hosts import Hosts, open_mpi_launch  # noqa: E402
from launches import exit_race_only  # noqa: E402
from mpi_launch import mpi_environment  # noqa: E402

# The release build's, unless PIBENCH_MPI names another.
PIBENCH_MPI = os.environ.get("PIBENCH_MPI", str(ROOT / "build" / "release" / "pibench-mpi"))
TICKS = re.compile(r"\((-?\d+), (-?\d+)\)$")
MODES = {"defaults": {}, "no tree spawn": {"OMPI_MCA_plm_rsh_no_tree_spawn": "1"}}


def open_files(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def one_run(launch, steps, extra, raced):
    """Seconds waited, line 3's seconds, and the most descriptors mpirun held
    (the launch execs into mpirun, so its pid is mpirun's)."""
    began = time.monotonic()
    job = subprocess.Popen(launch + [PIBENCH_MPI, str(steps), "1"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env={**mpi_environment(), **extra})
    most = [0]
    done = threading.Event()

    def watch():
        while not done.wait(0.05):
            most[0] = max(most[0], open_files(job.pid))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        out, err = job.communicate(timeout=900)
    finally:
        done.set()
        watcher.join()
    waited = time.monotonic() - began
    result = subprocess.CompletedProcess(job.args, job.returncode, out, err)
    if job.returncode != 0:
        if not exit_race_only(result):
            sys.exit(f"hosts_sweep: status {job.returncode}: {err}")
        raced.append(1)
    start, end = map(int, TICKS.search(out.splitlines()[2]).groups())
    return waited, (end - start) / 1000.0, most[0]


def neighbours(host):
    shown = subprocess.run(["ip", "-n", host, "neigh", "show"], capture_output=True, text=True,
                           timeout=30).stdout
    return len(shown.splitlines())


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 2**33
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    counts = ([int(c) for c in sys.argv[3].split(",")] if len(sys.argv) > 3
              else [1, 2, 4, 8, 16, 32, 64, 128, 250])
    print(f"{steps} steps, 2 ranks of 1 thread per host, median of {repeat}")
    print("| hosts | ranks | spawn | launch to report | line 3 | combine | mpirun's files | "
          "neighbours |")
    print("|---|---|---|---|---|---|---|---|")
    for count in counts:
        with Hosts(count) as hosts, tempfile.TemporaryDirectory() as scratch:
            launch = open_mpi_launch(hosts, os.environ.get("MPIEXEC", "mpirun"), scratch) + [
                "-n", str(2 * count), "--map-by", "ppr:2:node"]
            raced = []
            runs = {mode: [] for mode in MODES}
            tiny = {mode: [] for mode in MODES}
            for mode, extra in MODES.items():
                one_run(launch, steps, extra, raced)  # warm-up
            for _ in range(repeat):
                for mode, extra in MODES.items():
                    runs[mode].append(one_run(launch, steps, extra, raced))
                    tiny[mode].append(one_run(launch, 2 * count, extra, raced)[1])
            seen = neighbours(hosts.names[0])
            load = os.getloadavg()
            for mode in MODES:
                waited = statistics.median(w for w, _, _ in runs[mode])
                spread = f"{min(w for w, _, _ in runs[mode]):.2f}-{max(w for w, _, _ in runs[mode]):.2f}"
                line3 = statistics.median(t for _, t, _ in runs[mode])
                combine = statistics.median(tiny[mode])
                files = max(f for _, _, f in runs[mode])
                print(f"| {count} | {2 * count} | {mode} | {waited:.2f} s ({spread}) | "
                      f"{line3:.3f} s | {combine * 1000:.0f} ms ({combine / line3:.1%}) | {files} | "
                      f"{seen} |", flush=True)
            print(f"<!-- {count} hosts: load {load[0]:.0f} {load[1]:.0f} {load[2]:.0f}, "
                  f"{len(raced)} of {2 * (1 + 2 * repeat)} runs kept after the exit race -->",
                  flush=True)


if __name__ == "__main__":
    main()
