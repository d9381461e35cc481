#!/usr/bin/env python3
"""How pibench-mpi's run scales with the number of hosts: simulated hosts
(network namespaces on a bridge, as in the tests), two ranks of one thread
on each, over TCP. For 1, 2, 4, 8 and 16 hosts it reports, as medians:

  launch to report: mpirun started to mpirun ended, as a user waits for it;
  line 3:           the run itself, as pibench-mpi times it;
  combine:          line 3 of a run of one step per rank (the barrier, the
                    region and the gather), as a share of line 3.

Run it as root from the project root after a release build:
  python3 bench/hosts_sweep.py [STEPS] [REPEAT]
All the hosts share this machine's processors, so past its processor count
the ranks compete for them.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from hosts import Hosts, open_mpi_launch  # noqa: E402
from mpi_launch import mpi_environment  # noqa: E402

PIBENCH_MPI = str(ROOT / "build" / "release" / "pibench-mpi")
TICKS = re.compile(r"\((-?\d+), (-?\d+)\)$")


def one_run(launch, steps):
    began = time.monotonic()
    result = subprocess.run(launch + [PIBENCH_MPI, str(steps), "1"], capture_output=True,
                            text=True, env=mpi_environment(), timeout=600)
    waited = time.monotonic() - began
    if result.returncode != 0:
        sys.exit(f"hosts_sweep: {result.stderr}")
    start, end = map(int, TICKS.search(result.stdout.splitlines()[2]).groups())
    return waited, (end - start) / 1000.0


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 2**33
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print(f"{steps} steps, 2 ranks of 1 thread per host, median of {repeat}")
    print("| hosts | ranks | launch to report | line 3 | combine |")
    print("|---|---|---|---|---|")
    for count in (1, 2, 4, 8, 16):
        with Hosts(count) as hosts, tempfile.TemporaryDirectory() as scratch:
            launch = open_mpi_launch(hosts, os.environ.get("MPIEXEC", "mpirun"), scratch) + [
                "-n", str(2 * count), "--map-by", "ppr:2:node"]
            one_run(launch, steps)  # warm-up
            runs = [one_run(launch, steps) for _ in range(repeat)]
            tiny = [one_run(launch, 2 * count)[1] for _ in range(repeat)]
            waited = statistics.median(w for w, _ in runs)
            line3 = statistics.median(t for _, t in runs)
            combine = statistics.median(tiny)
            print(f"| {count} | {2 * count} | {waited:.2f} s | {line3:.3f} s | "
                  f"{combine * 1000:.0f} ms ({combine / line3:.1%}) |", flush=True)


if __name__ == "__main__":
    main()
