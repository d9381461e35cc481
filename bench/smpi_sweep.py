#!/usr/bin/env python3
"""pibench-mpi on simulated clusters of 16 to 10^4 ranks, or of the sizes
asked (10^5 with the settings below, some 3 minutes and 3 GB a run: see
docs/mpi.md), under SimGrid's smpirun, one rank of one thread on each host
of a 10 GbE-like cluster (bench/smpi_platform.py's defaults). For each size
it reports, in the simulator's time:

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
                              [--raise-map-count] [--smpirun PATH]

How the simulated time is made: computation between MPI calls costs nothing
(smpi/simulate-computation:no), and the sum is sampled (PIBENCH_SMPI_SAMPLES):
the first parts summed, by default all 64 of one rank's block, are timed on
this machine by the processor time of their thread, and every rank's clock
moves on by their mean for each of its parts. A simulated host is given this
machine's speed (the platform's host speed equals smpi/host-speed), so a part
costs there what it cost here.

Past some 32000 ranks the simulator needs more memory maps than a Linux
process may hold by default (vm.max_map_count, 65530): each rank's stack
and the guard page below it are two. The sweep then says how many it needs
and stops, unless --raise-map-count is given, with which it raises the
setting (as root) for the sweep and puts it back at the end. On a terminal
it shows on stderr what it is simulating and for how long; elsewhere it
writes there a line as each run ends.
"""

import argparse
import os
import re
import resource
import signal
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


# Each rank's stack, in KiB. A sampled run of pibench-mpi needs 14 (13
# crashed on the guard page). SimGrid's default, 8 MiB, gives each rank a
# page table of its own besides: 313 MB against 274 at 10^4 ranks.
STACK_KIB = 32
# The simulator's main thread recurses through the links' constraints when
# a flow ends, one level a link it shares a backbone with: at 10^5 ranks
# that passed the usual 8 MiB main stack. Only what it uses is resident.
MAIN_STACK_BYTES = 2**30
# Memory maps: a rank's stack and its guard page (SimGrid's default, which
# turns an overflow into a crash rather than another rank's garbage) are two
# (2 P + 180 were counted at 10^4 and 10^5 ranks), and the libraries, the
# heap and the rest a few hundred.
MAPS_PER_RANK = 2
MAPS_BESIDE = 1000
MAP_COUNT = Path("/proc/sys/vm/max_map_count")
# A detached send (SMPI's eager one, by default every send below 64 KiB) is
# kept on one list of the simulator's, and each that ends is looked for from
# its start: with every rank's sends on it at once, a collective's round
# costs P^2 steps. At 10^4 ranks that was four fifths of the time (50 s
# against 10), at 10^5 the simulation did not get past 3 ms in hours.
NO_DETACHED_SENDS = "smpi/send-is-detached-thresh:0"


def smpirun_command(ranks, platform, hostfile, program, *args, smpirun="smpirun"):
    """smpirun with the settings 10^5 ranks need: no privatization of the
    globals (pibench-mpi writes none; a copy for each rank would not fit),
    Open MPI's choice of collective algorithms (a tree for MPI_Gather), no
    detached sends and small stacks."""
    return [smpirun, "-np", str(ranks), "-platform", str(platform), "-hostfile", str(hostfile),
            "-no-privatize", "--cfg=smpi/coll-selector:ompi", f"--cfg={NO_DETACHED_SENDS}",
            f"--cfg=smpi/host-speed:{smpi_platform.DEFAULTS['speed']}",
            "--cfg=smpi/simulate-computation:no", f"--cfg=contexts/stack-size:{STACK_KIB}",
            "--log=xbt_cfg.thres:warning", "--log=smpi_coll.thres:warning",
            str(program), *map(str, args)]


def main_stack():
    """In smpirun's process, before it starts: a main stack for the
    simulator's recursion, within the hard limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    soft = MAIN_STACK_BYTES if hard == resource.RLIM_INFINITY else min(MAIN_STACK_BYTES, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))


def show_progress(text):
    """The progress line on a terminal, written over in place; None clears it."""
    sys.stderr.write("\r\033[K" if text is None else f"\r\033[Ksmpi_sweep: {text}")
    sys.stderr.flush()


def progress_text(running):
    """What the oldest of the running runs simulates, for how long, and how
    many more run beside it."""
    _, what, began = min(running, key=lambda entry: entry[2])
    more = f", and {len(running) - 1} more at once" if len(running) > 1 else ""
    return f"{what}{more}: {int(time.monotonic() - began)} s"


def run_all(runs, jobs):
    """Runs the (command, what, env) of runs, `jobs` at a time, each to its
    end, showing what they simulate and for how long; returns for each, in
    order, its stdout, the real time taken and its peak resident memory in
    bytes (smpirun's and the simulator's under it)."""
    on_terminal = sys.stderr.isatty()
    results = [None] * len(runs)
    waiting = list(range(len(runs)))
    running = {}  # pid: (index, process, stdout, stderr, start)
    shown = None
    try:
        while waiting or running:
            while waiting and len(running) < jobs:
                k = waiting.pop(0)
                command, what, env = runs[k]
                began = time.monotonic()
                if on_terminal:
                    # Before the start, which a busy machine may make slow.
                    shown = progress_text([(k, what, began), *((r[0], runs[r[0]][1], r[4])
                                                                for r in running.values())])
                    show_progress(shown)
                out, err = tempfile.TemporaryFile("w+"), tempfile.TemporaryFile("w+")
                try:
                    # A session of its own, so that an interrupted sweep can
                    # end it whole.
                    process = subprocess.Popen(command, stdout=out, stderr=err, env=env,
                                               start_new_session=True, preexec_fn=main_stack)
                except BaseException:
                    out.close()
                    err.close()
                    raise
                running[process.pid] = (k, process, out, err, began)
            for pid in list(running):
                ended, status, usage = os.wait4(pid, os.WNOHANG)
                if ended == 0:
                    continue
                k, process, out, err, began = running.pop(pid)
                took = time.monotonic() - began
                process.returncode = os.waitstatus_to_exitcode(status)
                with out, err:
                    out.seek(0)
                    err.seek(0)
                    if process.returncode != 0:
                        sys.exit(f"smpi_sweep: {' '.join(runs[k][0])}: status "
                                 f"{process.returncode}\n{err.read()[-4000:]}")
                    results[k] = (out.read(), took, usage.ru_maxrss * 1024)
                if not on_terminal:
                    print(f"smpi_sweep: {runs[k][1]}: {took:.1f} s", file=sys.stderr, flush=True)
            if on_terminal and running:
                text = progress_text([(r[0], runs[r[0]][1], r[4]) for r in running.values()])
                if text != shown:
                    show_progress(text)
                    shown = text
            time.sleep(0.1)
    finally:
        # Ended early (a run failed, an interrupt): the others go too.
        for _, process, out, err, _ in running.values():
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
            out.close()
            err.close()
        if shown is not None:
            show_progress(None)
    return results


def maps_needed(ranks):
    return MAPS_PER_RANK * ranks + MAPS_BESIDE


def read_map_count():
    """vm.max_map_count, or None where it cannot be read."""
    try:
        return int(MAP_COUNT.read_text())
    except (OSError, ValueError):
        return None


def write_map_count(value):
    MAP_COUNT.write_text(f"{value}\n")


def raise_map_count(ranks, asked):
    """Makes room for the memory maps of `ranks` ranks, if asked, or says
    what is needed and exits. Returns (the value before, the value set), to
    be put back, or None when nothing was changed."""
    have = read_map_count()
    need = maps_needed(ranks)
    if have is None or have >= need:
        return None
    if not asked:
        sys.exit(f"smpi_sweep: {ranks} ranks need vm.max_map_count {need} or more ({MAPS_PER_RANK} "
                 f"memory maps a rank, its stack and guard page, and {MAPS_BESIDE} for the rest), "
                 f"{need - have} more than its {have}: give --raise-map-count, as root, to raise "
                 f"it for the sweep, or raise it yourself (sysctl -w vm.max_map_count={need})")
    if os.geteuid() != 0:
        sys.exit(f"smpi_sweep: --raise-map-count: only root may raise vm.max_map_count from {have} "
                 f"to the {need} that {ranks} ranks need")
    try:
        write_map_count(need)
    except OSError as error:
        sys.exit(f"smpi_sweep: --raise-map-count: vm.max_map_count could not be raised from {have} "
                 f"to {need} for {ranks} ranks: {error.strerror or error}")
    print(f"smpi_sweep: vm.max_map_count raised from {have} to {need} for {ranks} ranks, until "
          f"the sweep ends", file=sys.stderr, flush=True)
    return have, need


def put_back_map_count(raised):
    """Puts vm.max_map_count back as it was, unless another has changed it since."""
    have, need = raised
    now = read_map_count()
    if now != need:
        print(f"smpi_sweep: vm.max_map_count is now {now}, not the {need} set: left so",
              file=sys.stderr)
        return
    try:
        write_map_count(have)
    except OSError as error:
        print(f"smpi_sweep: vm.max_map_count could not be put back to {have}: "
              f"{error.strerror or error}", file=sys.stderr)
        return
    print(f"smpi_sweep: vm.max_map_count put back to {have}", file=sys.stderr)


def line3_seconds(stdout):
    lines = stdout.splitlines()
    start, end = map(int, TICKS.search(lines[2]).groups())
    return (end - start) / 1000.0


def measure(ranks, build, samples, repeat, weak_steps, strong_steps, scratch, smpirun,
            jobs):
    platform = Path(scratch) / f"cluster-{ranks}.xml"
    hostfile = Path(scratch) / f"hosts-{ranks}"
    smpi_platform.write_platform(ranks, platform, hostfile)

    def command(program, *args):
        return smpirun_command(ranks, platform, hostfile, program, *args, smpirun=smpirun)

    env = dict(os.environ, PIBENCH_SMPI_SAMPLES=str(samples), OMP_DYNAMIC="false")
    program = build / "pibench-mpi"
    # The least of a few runs: each samples anew, and a busy machine only
    # ever slows the parts timed.
    results = run_all(
        [(command(build / "mpi_probe", 1), f"{ranks} ranks, the combine and the gather apart",
          None)]
        + [(command(program, weak_steps * ranks, 1),
            f"{ranks} ranks, the weak job, run {k} of {repeat}", env) for k in range(1, repeat + 1)]
        + [(command(program, strong_steps, 1),
            f"{ranks} ranks, the strong job, run {k} of {repeat}", env)
           for k in range(1, repeat + 1)], jobs)
    times = {name: float(value) for name, value in PROBE.findall(results[0][0])}
    weak = results[1:1 + repeat]
    strong = [out for out, _, _ in results[1 + repeat:]]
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
    parser.add_argument("--smpirun", default="smpirun", help="SimGrid's smpirun")
    parser.add_argument("--jobs", type=int, default=1,
                        help="runs of one size at once, each a process of one thread: at 10^4 "
                             "ranks a run takes some 12 s, at 10^5 some 3 minutes (1)")
    parser.add_argument("--raise-map-count", action="store_true",
                        help="as root, raise vm.max_map_count for the sweep where its sizes need "
                             "it, and put it back at the end")
    args = parser.parse_args(argv)
    if args.jobs < 1:
        parser.error("--jobs must be 1 or more")
    sizes = [int(size) for size in args.ranks.split(",")]
    raised = raise_map_count(max(sizes), args.raise_map_count)
    try:
        print(f"weak: {args.weak_steps} steps a rank; strong: {args.strong_steps} steps; "
              f"one rank of one thread a host; {args.samples} parts of the sum timed; line 3 the "
              f"least of {args.repeat} runs", flush=True)
        print("| ranks | combine | placement gather | weak: line 3 | a term | combine's share "
              "| strong: line 3 | combine's share | simulator: real time | peak memory |")
        print("|---|---|---|---|---|---|---|---|---|---|", flush=True)
        rows = []
        with tempfile.TemporaryDirectory() as scratch:
            for ranks in sizes:
                rows.append(measure(ranks, args.build, args.samples, args.repeat,
                                    args.weak_steps, args.strong_steps, scratch, args.smpirun,
                                    args.jobs))
                print(row(rows[-1]), flush=True)
    finally:
        if raised is not None:
            put_back_map_count(raised)
    print(f"The combine's share of line 3 passes 1%: for the weak job {crossing(rows, 'weak')}, "
          f"for the strong job {crossing(rows, 'strong')}.")
    costs = [term_cost(m) * 1e9 for m in rows]
    print(f"A term cost {min(costs):.2f} to {max(costs):.2f} ns in the weak job's timed parts.")
    return 0


if __name__ == "__main__":
    # Ended by a signal, the sweep still ends its smpirun and puts back what
    # it raised.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    sys.exit(main())
