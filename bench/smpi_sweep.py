#!/usr/bin/env python3
"""pibench-mpi on simulated clusters of 16 to 10^4 ranks, under SimGrid's
smpirun, one rank of one thread on each host of a 10 GbE-like cluster
(bench/smpi_platform.py's defaults). For each size it reports, in the
simulator's time:

  combine:          the sum of one step a rank, as line 3 times a run (the
                    barrier's end to the last rank sum at rank 0);
  placement gather: every rank's place to rank 0, after the report;
  line 3:           pibench-mpi's own, for a weak job (2^30 steps a rank) and a
                    strong one (2^40 steps in all), with the combine's share,
                    and what a term cost in the weak job;
  simulator:        the real time and peak memory of the weak job's smpirun.

Line 3 is the least of --repeat runs (3) of each job.

Run it from the project root after `cmake --workflow --preset smpi`:
  python3 bench/smpi_sweep.py [--ranks 16,64,...] [--samples 64] [--repeat 3]

How the simulated time is made: computation between MPI calls costs nothing
(smpi/simulate-computation:no), and the sum is sampled (PIBENCH_SMPI_SAMPLES):
the first parts summed, by default all 64 of one rank's block, are timed on
this machine by the processor time of their thread, and every rank's clock
moves on by their mean for each of its parts. A simulated host is given this
machine's speed (the platform's host speed equals smpi/host-speed), so a part
costs there what it cost here. 10^5 ranks pass the memory maps a Linux
process may hold by default (vm.max_map_count), one stack and guard page a
rank.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import smpi_platform  # noqa: E402

BUILD = HERE.parent / "build" / "smpi"
SIZES = (16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 10000)
WEAK_STEPS = 2**30
STRONG_STEPS = 2**40
TICKS = re.compile(r"seconds \((-?\d+), (-?\d+)\)$")
PROBE = re.compile(r"^(combine|gather) (\S+)$", re.M)


def smpirun_command(ranks, platform, hostfile, program, *args):
    """smpirun with the settings 10^4 ranks need: no privatization of the
    globals (pibench-mpi writes none; a copy for each rank would not fit)
    and Open MPI's choice of collective algorithms (a tree for MPI_Gather)."""
    return ["smpirun", "-np", str(ranks), "-platform", str(platform), "-hostfile", str(hostfile),
            "-no-privatize", "--cfg=smpi/coll-selector:ompi",
            f"--cfg=smpi/host-speed:{smpi_platform.DEFAULTS['speed']}",
            "--cfg=smpi/simulate-computation:no", "--log=xbt_cfg.thres:warning",
            str(program), *map(str, args)]


def run(command, env=None):
    """Runs a command to its end; returns its stdout, the real time taken and
    its peak resident memory in bytes (smpirun's and the simulator's under it)."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        began = time.monotonic()
        process = subprocess.Popen(command, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        took = time.monotonic() - began
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout = out.read()
        if process.returncode != 0:
            sys.exit(f"smpi_sweep: {' '.join(command)}: status {process.returncode}\n"
                     f"{err.read()[-4000:]}")
    return stdout, took, usage.ru_maxrss * 1024


def line3_seconds(stdout):
    lines = stdout.splitlines()
    start, end = map(int, TICKS.search(lines[2]).groups())
    return (end - start) / 1000.0


def measure(ranks, build, samples, repeat, weak_steps, strong_steps, scratch):
    platform = Path(scratch) / f"cluster-{ranks}.xml"
    hostfile = Path(scratch) / f"hosts-{ranks}"
    smpi_platform.write_platform(ranks, platform, hostfile)
    probe, _, _ = run(smpirun_command(ranks, platform, hostfile, build / "mpi_probe", 1))
    times = {name: float(value) for name, value in PROBE.findall(probe)}
    env = dict(os.environ, PIBENCH_SMPI_SAMPLES=str(samples), OMP_DYNAMIC="false")
    program = build / "pibench-mpi"
    # The least of a few runs: each samples anew, and a busy machine only
    # ever slows the parts timed.
    weak = [run(smpirun_command(ranks, platform, hostfile, program, weak_steps * ranks, 1), env)
            for _ in range(repeat)]
    strong = [run(smpirun_command(ranks, platform, hostfile, program, strong_steps, 1), env)[0]
              for _ in range(repeat)]
    return {"ranks": ranks, "combine": times["combine"], "gather": times["gather"],
            "weak": min(line3_seconds(out) for out, _, _ in weak),
            "strong": min(line3_seconds(out) for out in strong),
            "wall": max(wall for _, wall, _ in weak),
            "memory": max(memory for _, _, memory in weak), "weak_steps": weak_steps}


def term_cost(m):
    """What a term cost in the weak job's timed parts, in seconds."""
    return (m["weak"] - m["combine"]) / m["weak_steps"]


def row(m):
    return (f"| {m['ranks']} | {m['combine'] * 1e3:.3f} ms | {m['gather'] * 1e3:.3f} ms | "
            f"{m['weak']:.3f} s | {term_cost(m) * 1e9:.2f} ns | {m['combine'] / m['weak']:.2%} | "
            f"{m['strong']:.3f} s | "
            f"{m['combine'] / m['strong']:.2%} | {m['wall']:.1f} s | "
            f"{m['memory'] / 1e6:.0f} MB |")


def crossing(rows, job):
    """Where the combine's share of a job's line 3 first passes 1%."""
    for before, m in zip([None] + rows, rows):
        if m["combine"] / m[job] > 0.01:
            if before is None:
                return f"already at {m['ranks']} ranks"
            return f"between {before['ranks']} and {m['ranks']} ranks"
    return f"not up to {rows[-1]['ranks']} ranks"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ranks", default=",".join(map(str, SIZES)),
                        help="the sizes, a comma list")
    parser.add_argument("--build", type=Path, default=BUILD,
                        help="the smpi preset's build folder")
    parser.add_argument("--samples", type=int, default=64,
                        help="parts of the sum timed for real (PIBENCH_SMPI_SAMPLES)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of each job; line 3 is the least")
    parser.add_argument("--weak-steps", type=int, default=WEAK_STEPS, help="steps a rank")
    parser.add_argument("--strong-steps", type=int, default=STRONG_STEPS, help="steps in all")
    args = parser.parse_args(argv)
    sizes = [int(size) for size in args.ranks.split(",")]
    print(f"weak: {args.weak_steps} steps a rank; strong: {args.strong_steps} steps; "
          f"one rank of one thread a host; {args.samples} parts of the sum timed; line 3 the "
          f"least of {args.repeat} runs")
    print("| ranks | combine | placement gather | weak: line 3 | a term | combine's share "
          "| strong: line 3 | combine's share | simulator: real time | peak memory |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        for ranks in sizes:
            rows.append(measure(ranks, args.build, args.samples, args.repeat,
                                args.weak_steps, args.strong_steps, scratch))
            print(row(rows[-1]), flush=True)
    print(f"The combine's share of line 3 passes 1%: for the weak job {crossing(rows, 'weak')}, "
          f"for the strong job {crossing(rows, 'strong')}.")
    costs = [term_cost(m) * 1e9 for m in rows]
    print(f"A term cost {min(costs):.2f} to {max(costs):.2f} ns in the weak job's timed parts.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
