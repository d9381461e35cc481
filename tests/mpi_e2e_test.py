"""End-to-end tests of pibench-mpi under the real MPI's launcher.

The environment names the binaries (PIBENCH, PIBENCH_MPI, and PI_REFERENCE,
which prints the estimate a count must give), the launcher and
its flags as CMake's FindMPI found them (MPIEXEC, MPIEXEC_NUMPROC_FLAG,
MPIEXEC_PREFLAGS, MPIEXEC_POSTFLAGS), and OPEN_MPI=1 when the MPI is Open
MPI, whose own options some cases use. Every job has a timeout.
"""

import math
import os
import re
import shlex
import select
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
import sixteen_ranks
# Open MPI's permission to run as root, given only to root, as for the other MPI tests.
from mpi_launch import mpi_environment, quiet_machine
# Simulated hosts: network namespaces on a bridge.
from hosts import Hosts, need_namespaces, open_mpi_launch

PIBENCH = os.environ.get("PIBENCH", "")
PIBENCH_MPI = os.environ.get("PIBENCH_MPI", "")
# Prints the estimate pibench-mpi must print for STEPS over RANKS ranks of one thread.
PI_REFERENCE = os.environ.get("PI_REFERENCE", "")
MPIEXEC = os.environ.get("MPIEXEC", "")
NUMPROC_FLAG = os.environ.get("MPIEXEC_NUMPROC_FLAG", "-n")
PREFLAGS = shlex.split(os.environ.get("MPIEXEC_PREFLAGS", ""))
POSTFLAGS = shlex.split(os.environ.get("MPIEXEC_POSTFLAGS", ""))
OPEN_MPI = os.environ.get("OPEN_MPI") == "1"
# Preloaded with PIBENCH_FAKE_LOAD=0, a quiet machine: every team granted.
FAKE_LOADAVG = os.environ.get("PIBENCH_FAKE_LOADAVG", "")
# libgomp takes the 15-minute load off its teams; LLVM's libomp has rules of its own.
LIBGOMP = os.environ.get("PIBENCH_OPENMP", "libgomp") == "libgomp"
# Preloaded into the ranks: writes "finalize_threads: N" and
# "finalize_components: BEFORE AFTER" around MPI_Finalize, or skips it with
# PIBENCH_SKIP_FINALIZE=1.
FINALIZE_PROBE = os.environ.get("PIBENCH_FINALIZE_PROBE", "")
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
    if result.returncode != 0 and not launches.exit_race_only(result):
        raise AssertionError(f"{what}: status {result.returncode}, stderr {result.stderr!r}")
    lines = result.stdout.split("\n")
    if len(lines) != 4 or lines[3] != "":
        raise AssertionError(f"{what}: not three lines: {result.stdout!r}")
    return lines[:3]


def reference_line(count, ranks):
    result = run([PI_REFERENCE, str(count), str(ranks)], env=dict(os.environ))
    if result.returncode != 0:
        raise AssertionError(f"pi_reference {count} {ranks}: {result.stderr!r}")
    return result.stdout.rstrip("\n")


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

    def test_sixteen_ranks_print_the_line_one_the_simulated_build_is_held_to(self):
        for (steps, threads), line in sixteen_ranks.LINE_ONE.items():
            with self.subTest(steps=steps, threads=threads):
                result = mpirun(sixteen_ranks.RANKS, steps, threads, flags=["--bind-to", "none"],
                                env=mpi_environment() | {"OMP_DYNAMIC": "false"})
                self.assertEqual(report_lines(result, f"16 ranks, {steps} {threads}")[0], line)

    def test_a_step_count_past_32_bits_runs(self):
        # pibench would take 2147483647 steps; pibench-mpi takes them all.
        lines = report_lines(mpirun(4, "4294967311", "1"), "2^32 + 15 steps")
        self.assertAlmostEqual(float(lines[0].split()[-1]), math.pi, delta=1e-9)

    def test_a_count_past_32_bits_gives_its_own_estimate(self):
        # On two ranks this count's estimate prints ...589, where the count
        # read in 32 bits (saturated at 2^31 - 1, or wrapped to its low bits)
        # prints ...590; on three, the blocks of another partition.
        count = 12885990060
        expected = {ranks: reference_line(count, ranks) for ranks in (2, 3)}
        self.assertEqual(expected[2], "The value of PI is  3.141592653589")
        for short_count in (2**31 - 1, count % 2**32):
            self.assertNotEqual(reference_line(short_count, 2), expected[2], short_count)
        for ranks, line in expected.items():
            with self.subTest(ranks=ranks):
                result = mpirun(ranks, str(count), "1", flags=["--bind-to", "none"])
                self.assertEqual(report_lines(result, f"{count} steps on {ranks} ranks")[0], line)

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


@unittest.skipUnless(OPEN_MPI and FINALIZE_PROBE, "preloads a probe of MPI_Finalize into Open MPI's ranks")
class Finalize(unittest.TestCase):
    def test_the_team_has_ended_before_mpi_finalize(self):
        # Threads of the team still waiting through MPI_Finalize, LLVM's
        # spinning, take processors from the daemon that records the rank's
        # finalize. A rank of four threads must have no more threads left
        # then than one of a single thread: MPI's own. Members that the
        # runtime ended but the kernel still lists, on a busy host, the probe
        # waits out; those of a team left running never go.
        left = {}
        for threads in ("1", "4"):
            result = mpirun(2, "1000003", threads, flags=[
                "--bind-to", "none", "-x", f"LD_PRELOAD={FINALIZE_PROBE}",
                "-x", "OMP_DYNAMIC=false"])
            report_lines(result, f"2 ranks of {threads}")
            counts = re.findall(r"^finalize_threads: (\d+)$", result.stderr, re.MULTILINE)
            self.assertEqual(len(counts), 2, result.stderr)
            left[threads] = sorted(map(int, counts))
        self.assertEqual(left["4"], left["1"])

    def test_mpis_components_stay_loaded_through_mpi_finalize(self):
        # Open MPI unloads its components inside MPI_Finalize while its
        # progress thread may still run one's event: a segmentation fault
        # after the report, on a busy host. Every one mapped before must
        # still be mapped after.
        result = mpirun(2, "1000003", "1", flags=["-x", f"LD_PRELOAD={FINALIZE_PROBE}"])
        report_lines(result, "2 ranks")
        counts = re.findall(r"^finalize_components: (\d+) (\d+)$", result.stderr, re.MULTILINE)
        self.assertEqual(len(counts), 2, result.stderr)
        for before, after in counts:
            self.assertGreater(int(before), 0)
            self.assertEqual(after, before)

    def test_a_whole_run_that_open_mpi_fails_at_exit_is_done(self):
        # Ranks that skip MPI_Finalize after the report get, from Open MPI's
        # launcher, what its exit race gives ranks that finalized: status 1
        # and "process rank N with PID 0 ... exiting improperly". The report
        # is whole, so the tests take the run as done; a run cut short is not.
        skip = ["-x", f"LD_PRELOAD={FINALIZE_PROBE}", "-x", "PIBENCH_SKIP_FINALIZE=1"]
        result = mpirun(2, "1000003", "1", flags=skip)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"rank \d with PID 0 on\nnode \S+ exiting improperly")
        self.assertTrue(launches.exit_race_only(result), result.stderr)
        self.assertEqual(report_lines(result, "finalize skipped")[0],
                         pibench_line1("1000003", "1"))
        warned = mpirun(2, "1000003", "1", flags=[*skip, "-x", "PIBENCH_MPI_RANK_LINES=1"])
        self.assertTrue(launches.exit_race_only(warned), warned.stderr)
        cut = subprocess.CompletedProcess(result.args, 1, "\n".join(result.stdout.split("\n")[:2]),
                                          result.stderr)
        self.assertFalse(launches.exit_race_only(cut))
        more = subprocess.CompletedProcess(result.args, 1, result.stdout,
                                           result.stderr + "[node1:99] ORTE_ERROR_LOG: lost\n")
        self.assertFalse(launches.exit_race_only(more))
        # What docs/mpi.md offers a user's script: Open MPI told not to require
        # the finalize takes such a job as done, and a failed rank still fails it.
        allowed = ["--mca", "orte_allowed_exit_without_sync", "1", *skip]
        result = mpirun(2, "1000003", "1", flags=allowed)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("exiting improperly", result.stderr)
        result = mpirun(2, flags=allowed)
        self.assertEqual(result.returncode, 2, result.stderr)


class Notes(unittest.TestCase):
    """An argument read otherwise than typed: one note each from rank 0, over
    pibench-mpi's own ranges, and the report and status unchanged."""

    def test_notes_for_a_table_of_arguments(self):
        cases = [
            (["1e9", "1"], ("1", "1"), ['STEPS "1e9" was read as 1']),
            (["abc", "1"], ("0", "1"), ['STEPS "abc" was read as 0']),
            # 64-bit steps: past pibench's range is a plain number here
            (["-99999999999", "1"], ("-5", "1"), []),
            (["-99999999999999999999", "2"], ("-5", "2"),
             ['STEPS "-99999999999999999999" is past -9223372036854775808 and was read as '
              '-9223372036854775808']),
            (["1000", "99999999999"], ("1000", "99999999999"),
             ['THREADS "99999999999" is past 2147483647 and was read as 2147483647']),
            (["1000.5", "1x"], ("1000", "1"),
             ['STEPS "1000.5" was read as 1000', 'THREADS "1x" was read as 1']),
            (["  +1000\n", "1 "], ("1000", "1"), []),
        ]
        for ranks in (1, 3):
            for args, same, notes in cases:
                with self.subTest(ranks=ranks, args=args):
                    result = mpirun(ranks, *args, env=quiet_environment())
                    lines = report_lines(result, f"{ranks} ranks {args}")
                    self.assertEqual(lines[0], pibench_line1(*same))
                    self.assertRegex(lines[1], TIMING)
                    self.assertRegex(lines[2], TIMING)
                    got = [line for line in result.stderr.splitlines()
                           if line.startswith("pibench-mpi: note: ") and '"' in line]
                    self.assertEqual(got, [f"pibench-mpi: note: {n}" for n in notes])

    def test_the_note_comes_before_a_run_of_centuries(self):
        # 2^63 - 1 steps: the note says so while the run has only begun.
        job = subprocess.Popen([PIBENCH_MPI, "99999999999999999999", "1"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=mpi_environment(),
                               start_new_session=True)
        try:
            ready, _, _ = select.select([job.stderr], [], [], TIMEOUT)
            self.assertTrue(ready, f"no note after {TIMEOUT} s")
            self.assertEqual(job.stderr.readline(),
                             'pibench-mpi: note: STEPS "99999999999999999999" is past '
                             '9223372036854775807 and was read as 9223372036854775807\n')
            self.assertIsNone(job.poll())
        finally:
            os.killpg(job.pid, signal.SIGKILL)
            job.communicate()


class Version(unittest.TestCase):
    def test_version_names_the_mpi_library_without_starting_mpi(self):
        # An MPI that cannot start: --version must not need it.
        env = dict(mpi_environment(), OMPI_MCA_pml="no-such-component")
        result = run([PIBENCH_MPI, "--version"], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        lines = result.stdout.splitlines()
        self.assertEqual([line.split(": ", 1)[0] for line in lines[1:]],
                         ["compiler", "OpenMP runtime", "block sum", "MPI library"])
        self.assertRegex(lines[0], r"\Apibench-mpi \d+\.\d+\.\d+( \(git \S+\))?\Z")
        # The build is pibench's: the same facts but the program's name.
        pibench = run([PIBENCH, "--version"]).stdout.splitlines()
        self.assertEqual(lines[0].split(" ", 1)[1], pibench[0].split(" ", 1)[1])
        self.assertEqual(lines[1:4], pibench[1:4])
        self.assertEqual(len(lines), 5, result.stdout)
        library = lines[4].removeprefix("MPI library: ")
        if OPEN_MPI:
            self.assertRegex(library, r"\AOpen MPI v\d+\.\d+")
        self.assertNotIn("\n", library)

    def test_version_with_a_second_argument_is_a_run(self):
        result = mpirun(2, "--version", "1")
        lines = report_lines(result, "--version 1")
        self.assertEqual(lines[0], pibench_line1("0", "1"))
        self.assertIn('pibench-mpi: note: STEPS "--version" was read as 0\n', result.stderr)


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
        # As many of the host's processors as each rank can have.
        fit = min(4, max(1, (os.cpu_count() or 1) // 2))
        self.assertIn(f"--map-by slot:pe={fit}", result.stderr)
        self.assertIn("--bind-to none", result.stderr)

    @unittest.skipIf(processors() < 2, "needs two processors for two ranks bound to a core each")
    def test_mpirun_cures_where_slurm_names_a_step(self):
        # mpirun inside an allocation: the ranks see the step's SLURM_STEP_ID
        # and Open MPI's own variables, and the cure is mpirun's.
        result = mpirun(2, "1000", "4", oversubscribe=False, flags=["-x", "SLURM_STEP_ID=0"])
        report_lines(result, "2 ranks in a step")
        fit = min(4, max(1, (os.cpu_count() or 1) // 2))
        self.assertIn("2 of 2 ranks ran fewer than the 4 threads asked (rank 0: 1 on 1 "
                      "processor; rank 1: 1 on 1 processor)\n", result.stderr)
        self.assertIn("give each of the 2 ranks processors of its own with mpirun --map-by "
                      f"slot:pe={fit}, or lift the binding with --bind-to none", result.stderr)
        self.assertNotIn("srun", result.stderr)

    def test_srun_cures_where_srun_started_the_rank(self):
        # Started by srun, a rank has SLURM_STEP_ID and none of Open MPI's
        # variables: the cure is srun's.
        env = dict(mpi_environment(), SLURM_STEP_ID="0")
        cpu = sorted(os.sched_getaffinity(0))[0]
        result = run(["taskset", "-c", str(cpu), PIBENCH_MPI, "1000", "2"], env=env)
        report_lines(result, "one rank in a step")
        self.assertIn("the job's one rank ran fewer than the 2 threads asked (rank 0: 1 on 1 "
                      "processor)\n", result.stderr)
        self.assertIn("give the rank processors of its own with srun -c 2\n", result.stderr)
        self.assertNotIn("mpirun", result.stderr)

    def test_taskset_cures_where_no_launcher_started_the_rank(self):
        # Started directly, one rank of two threads on one processor with
        # dynamic adjustment off: no launcher's option applies. From this
        # process, which may use its own processors, it may start on two of
        # them, its own first; from a shell under the same taskset, on no more.
        env = dict(mpi_environment(), OMP_DYNAMIC="false")
        for name in ("OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "SLURM_STEP_ID"):
            env.pop(name, None)
        mine = sorted(os.sched_getaffinity(0))
        cpu, host = mine[0], socket.gethostname()
        said = (f"pibench-mpi: warning: rank 0 on host {host} ran 2 threads on its 1 processor "
                f"({cpu}): started without a launcher, the process ")
        cases = [(["sh", "-c", '"$0" 1000 2; exit $?', PIBENCH_MPI],
                  f"may use no more than its 1 processor ({cpu}): ask for 1 thread, or start it, "
                  "and what starts it, on more (taskset, numactl, or the cpuset of its container "
                  "or batch job)\n")]
        if len(mine) >= 2:
            some = "2, all it may use" if len(mine) == 2 else \
                f"2 of the {len(mine)} processors it may use"
            cases.append(([PIBENCH_MPI, "1000", "2"],
                          f"runs on the processors it was started on: start it on {some}, as "
                          f"taskset -c {cpu_list(mine[:2])} does\n"))
        for command, cure in cases:
            with self.subTest(command=command[0]):
                result = run(["taskset", "-c", str(cpu), *command], env=env)
                report_lines(result, "one rank started directly")
                warnings = [line for line in result.stderr.splitlines(keepends=True)
                            if line.startswith(WARNING)]
                self.assertEqual(warnings, [said + cure], result.stderr)
                for launcher in ("mpirun", "srun", "--bind-to"):
                    self.assertNotIn(launcher, result.stderr)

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


def open_mpi_bindings(ranks, flags, confined=None):
    """The processors Open MPI binds each rank to with these flags, from the
    ranks' own masks: it binds by the host's cores, even outside a launcher
    that taskset confined."""
    probe = ["sh", "-c", 'echo "$OMPI_COMM_WORLD_RANK $(grep Cpus_allowed_list /proc/self/status)"']
    command = [MPIEXEC, NUMPROC_FLAG, str(ranks), *PREFLAGS, *flags, *probe]
    if confined:
        command = ["taskset", "-c", cpu_list(confined), *command]
    result = run(command)
    if result.returncode != 0:
        raise AssertionError(f"probe {shlex.join(command)}: {result.stderr!r}")
    masks = dict(line.split(None, 1) for line in result.stdout.splitlines())
    return [parse_cpu_list(masks[str(k)].split(":", 1)[1]) for k in range(ranks)]


@unittest.skipUnless(OPEN_MPI and FAKE_LOADAVG and hasattr(os, "sched_getaffinity"),
                     "needs Open MPI's binding options, the fake load and processor affinity")
class Placement(unittest.TestCase):
    """Each placement forced with Open MPI's binding options or taskset, on a
    machine made quiet, so that only the placement speaks."""

    def setUp(self):
        self.cpus = sorted(os.sched_getaffinity(0))
        self.host = socket.gethostname()

    def idle_note(self, idle, usable, ranks, asked):
        """The note on processors the job could have used that no rank ran on."""
        return (f"pibench-mpi: note: {len(idle)} of the {len(usable)} processors the job may "
                f"use on host {self.host} ({cpu_list(idle)}) {'is' if len(idle) == 1 else 'are'} "
                f"in no rank's mask: its {ranks} ranks asked for {asked} threads\n")

    def crowd_warning(self, ranks, shared, threads, share):
        return (f"pibench-mpi: warning: {ranks} on host {self.host} share processors "
                f"{cpu_list(shared)} and ran {threads} threads on those {len(shared)} "
                f"processor{'s' if len(shared) > 1 else ''}: give each rank processors of its "
                f"own with mpirun --map-by slot:pe={share} --bind-to core\n")

    def test_a_well_placed_job_says_nothing(self):
        # Ranks x threads fill the processors, each rank on its own.
        # The launcher is confined to the processors Open MPI binds the ranks to.
        p = len(self.cpus)
        ranks = next(r for r in range(2, p + 1) if p % r == 0) if p > 1 else 1
        threads = p // ranks
        flags = ["--map-by", f"slot:pe={threads}", "--bind-to", "core"]
        bound = sorted(set().union(*open_mpi_bindings(ranks, flags)))
        command = ["taskset", "-c", cpu_list(bound), MPIEXEC, NUMPROC_FLAG, str(ranks), *PREFLAGS,
                   *flags, PIBENCH_MPI, *POSTFLAGS, "1000000", str(threads)]
        result = run(command, env=quiet_environment())
        report_lines(result, f"{ranks} x {threads}")
        self.assertEqual(result.stderr, "")

    def test_ranks_that_share_all_processors(self):
        # Unbound, both ranks may use every processor, and each runs a team of all of them.
        p = len(self.cpus)
        result = mpirun(2, "1000000", str(p), oversubscribe=False, flags=["--bind-to", "none"],
                        env=quiet_environment())
        report_lines(result, "2 unbound ranks")
        self.assertEqual(result.stderr,
                         self.crowd_warning("ranks 0 and 1", self.cpus, 2 * p, max(1, p // 2)))

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two processors")
    def test_taskset_crowds_two_ranks_onto_two_processors(self):
        two = self.cpus[:2]
        command = ["taskset", "-c", cpu_list(two), MPIEXEC, NUMPROC_FLAG, "2", *PREFLAGS,
                   "--bind-to", "none", PIBENCH_MPI, *POSTFLAGS, "1000000", "2"]
        result = run(command, env=quiet_environment())
        report_lines(result, "taskset")
        # The processors outside the launcher's are not idle: only the warning.
        self.assertEqual(result.stderr, self.crowd_warning("ranks 0 and 1", two, 4, 1))

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 3, "needs a processor that no rank is given")
    def test_processors_no_rank_may_use(self):
        result = mpirun(2, "1000", "1", oversubscribe=False,
                        flags=["--cpu-set", cpu_list(self.cpus[:2]), "--bind-to", "core"],
                        env=quiet_environment())
        report_lines(result, "two cores")
        self.assertEqual(result.stderr, self.idle_note(self.cpus[2:], self.cpus, 2, 2))

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 3,
                     "needs more processors than the launcher is confined to")
    def test_idle_processors_are_those_the_launcher_may_use(self):
        # mpirun confined to some processors: those outside are not idle.
        # Unbound ranks of one thread use all the launcher's; ranks bound to
        # a core each leave the rest of the launcher's idle.
        # Open MPI binds by the host's cores, which may lie outside the
        # launcher's: what the job may use is the launcher's and the ranks'.
        confined = self.cpus[:min(4, len(self.cpus) - 1)]
        for binding in ("none", "core"):
            with self.subTest(binding=binding):
                flags = ["--bind-to", binding]
                bound = set().union(*open_mpi_bindings(2, flags, confined))
                usable = sorted(bound | set(confined))
                idle = [cpu for cpu in usable if cpu not in bound]
                command = ["taskset", "-c", cpu_list(confined), MPIEXEC, NUMPROC_FLAG, "2",
                           *PREFLAGS, *flags, PIBENCH_MPI, *POSTFLAGS, "1000", "1"]
                result = run(command, env=quiet_environment())
                report_lines(result, f"taskset, --bind-to {binding}")
                self.assertEqual(result.stderr,
                                 self.idle_note(idle, usable, 2, 2) if idle else "")
                if binding == "core" and bound <= set(confined):
                    self.assertEqual(idle, confined[2:])

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 3,
                     "needs more processors than the cpuset is given")
    def test_processors_outside_the_cgroup_cpuset_are_not_idle(self):
        # A rank in a cpuset of two processors, started by a parent outside it
        # whose affinity is all the test's: only the cpuset's count.
        cpuset = scratch_cpuset(self, self.cpus[:2])
        script = f'echo $$ > {shlex.quote(str(cpuset / "cgroup.procs"))} && exec "$@"'
        result = run(["sh", "-c", script, "sh", PIBENCH_MPI, "1000", "1"],
                     env=quiet_environment(PIBENCH_MPI_RANK_LINES="1"))
        report_lines(result, "in a cpuset")
        self.assertEqual(result.stderr, f"pibench-mpi: rank 0: host {self.host}, team 1 of 1, "
                                        f"processors {cpu_list(self.cpus[:2])}\n")

    def test_threads_past_an_int_on_two_ranks(self):
        # The most threads on each of two ranks: no idle-processor note, whose
        # count of the threads asked (2 x 2147483647) would overflow an int.
        result = mpirun(2, "1000", "99999999999", flags=["--bind-to", "none"],
                        env=quiet_environment())
        self.assertEqual(report_lines(result, "the most threads")[0], pibench_line1("1000", "1"))
        self.assertTrue(result.stderr.startswith(
            'pibench-mpi: note: THREADS "99999999999" is past 2147483647 and was read as '
            '2147483647\n'), result.stderr)
        self.assertNotIn("in no rank's mask", result.stderr)
        # No count wrapped negative (a processor range such as 0-2 is no count).
        self.assertNotRegex(result.stderr, r"(?<![0-9])-[0-9]")
        self.assertIn("ranks ran fewer than the 2147483647 threads asked", result.stderr)

    def test_rank_lines_on_request(self):
        result = mpirun(2, "1000", "1", oversubscribe=False, flags=["--bind-to", "none"],
                        env=quiet_environment(PIBENCH_MPI_RANK_LINES="1"))
        self.assertEqual(len(report_lines(result, "rank lines")), 3)
        self.assertEqual(result.stderr,
                         "".join(f"pibench-mpi: rank {k}: host {self.host}, team 1 of 1, "
                                 f"processors {cpu_list(self.cpus)}\n" for k in (0, 1)))

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two processors")
    def test_rank_lines_give_each_rank_its_own(self):
        # Two programs in one job: rank 0 on two processors with a team of
        # two, rank 1 on one of them with a team of one (a thread limit).
        c0, c1 = self.cpus[:2]
        command = [MPIEXEC, *PREFLAGS, "--bind-to", "none",
                   NUMPROC_FLAG, "1", "taskset", "-c", f"{c0},{c1}", PIBENCH_MPI, "1000", "2", ":",
                   NUMPROC_FLAG, "1", "env", "OMP_THREAD_LIMIT=1", "taskset", "-c", str(c0),
                   PIBENCH_MPI, "1000", "2"]
        result = run(command, env=quiet_environment(PIBENCH_MPI_RANK_LINES="1"))
        report_lines(result, "two programs")
        lines = result.stderr.splitlines(keepends=True)
        self.assertEqual([line for line in lines if RANK_LINE.fullmatch(line.rstrip("\n"))],
                         [f"pibench-mpi: rank 0: host {self.host}, team 2 of 2, processors "
                          f"{cpu_list([c0, c1])}\n",
                          f"pibench-mpi: rank 1: host {self.host}, team 1 of 2, processors {c0}\n"])
        share = max(1, min(2, len(self.cpus) // 2))
        self.assertIn(self.crowd_warning("ranks 0 and 1", [c0, c1], 3, share), lines)
        if len(self.cpus) > 4:
            self.assertIn(self.idle_note(self.cpus[2:], self.cpus, 2, 4), lines)


def scratch_cpuset(test, cpus):
    """A cgroup cpuset of its own with these processors, removed once the test
    ends; the test is skipped where none can be made (not root, no cgroup v1
    cpuset hierarchy or cgroup v2 with the cpuset controller)."""
    v1 = Path("/sys/fs/cgroup/cpuset")
    v2 = Path("/sys/fs/cgroup")
    name = f"pibench-test-{os.getpid()}"
    try:
        if (v1 / "cpuset.cpus").exists():
            path = v1 / name
            path.mkdir()
            test.addCleanup(remove_cgroup, path)
            (path / "cpuset.mems").write_text((v1 / "cpuset.mems").read_text())
            (path / "cpuset.cpus").write_text(cpu_list(cpus))
        elif "cpuset" in (v2 / "cgroup.subtree_control").read_text().split():
            path = v2 / name
            path.mkdir()
            test.addCleanup(remove_cgroup, path)
            (path / "cpuset.cpus").write_text(cpu_list(cpus))
        else:
            test.skipTest("no cpuset controller to make a cpuset with")
    except PermissionError as error:
        test.skipTest(f"cannot make a cpuset: {error}")
    except OSError as error:
        if not os.access(v2, os.W_OK):
            test.skipTest(f"cannot make a cpuset: {error}")
        raise
    return path


def remove_cgroup(path):
    # Its processes have ended with the job; the kernel may take a moment.
    for _ in range(100):
        try:
            path.rmdir()
            return
        except OSError:
            time.sleep(0.05)
    path.rmdir()


def threads_per_place():
    """How many processors share a core here: 1 without SMT."""
    try:
        text = Path("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list").read_text()
    except OSError:
        return None
    return len(parse_cpu_list(text))


def parse_cpu_list(text):
    cpus = []
    for part in text.strip().split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


@unittest.skipUnless(OPEN_MPI and FAKE_LOADAVG and hasattr(os, "sched_getaffinity"),
                     "needs Open MPI's binding options, the fake load and processor affinity")
class OpenMPBinding(unittest.TestCase):
    """Where the OpenMP runtime binds the teams (OMP_PROC_BIND, OMP_PLACES),
    the placement checks judge the processors the threads are bound to."""

    BINDINGS = ("true", "close", "spread")
    # Without OMP_PLACES, and with one processor a place.
    PLACES = (None, "threads")

    def setUp(self):
        self.cpus = sorted(os.sched_getaffinity(0))
        self.host = socket.gethostname()

    def environment(self, bind, places):
        extra = {"OMP_PROC_BIND": bind, "PIBENCH_MPI_RANK_LINES": "1"}
        if places:
            extra["OMP_PLACES"] = places
        return quiet_environment(**extra)

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two processors for two threads")
    def test_unbound_ranks_whose_teams_the_runtime_binds_alike_are_warned_of(self):
        # Each rank's runtime binds its team from the first place, so the two
        # teams of two crowd the same processors.
        for bind in self.BINDINGS:
            for places in self.PLACES:
                if places is None and threads_per_place() != 1:
                    # The default places may be whole cores, whose hardware
                    # threads can hold both teams.
                    continue
                with self.subTest(bind=bind, places=places):
                    result = mpirun(2, "1000000", "2", oversubscribe=False,
                                    flags=["--bind-to", "none"],
                                    env=self.environment(bind, places))
                    report_lines(result, f"OMP_PROC_BIND={bind} OMP_PLACES={places}")
                    lines = result.stderr.splitlines(keepends=True)
                    ranks = [RANK_LINE.fullmatch(line.rstrip("\n")) for line in lines]
                    ranks = [m for m in ranks if m]
                    self.assertEqual([m.group(1) for m in ranks], ["0", "1"], result.stderr)
                    # Both teams on the same processors, one a thread.
                    place = parse_cpu_list(ranks[0].group(5))
                    self.assertEqual(ranks[1].group(5), ranks[0].group(5), result.stderr)
                    self.assertEqual(len(place), 2, result.stderr)
                    self.assertTrue(set(place) <= set(self.cpus), result.stderr)
                    share = max(1, min(2, len(self.cpus) // 2))
                    expected = [
                        f"pibench-mpi: warning: ranks 0 and 1 on host {self.host} share "
                        f"processors {cpu_list(place)} and ran 4 threads on those 2 processors: "
                        f"give each rank processors of its own with mpirun --map-by "
                        f"slot:pe={share} --bind-to core\n"]
                    idle = [cpu for cpu in self.cpus if cpu not in place]
                    if len(self.cpus) > 4:
                        expected.append(
                            f"pibench-mpi: note: {len(idle)} of the {len(self.cpus)} processors "
                            f"the job may use on host {self.host} ({cpu_list(idle)}) "
                            f"{'is' if len(idle) == 1 else 'are'} in no rank's mask: its 2 ranks "
                            f"asked for 4 threads\n")
                    self.assertEqual([line for line in lines if not RANK_LINE.fullmatch(
                        line.rstrip("\n"))], expected)

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two processors for two ranks")
    def test_ranks_placed_by_the_launcher_say_nothing(self):
        # Each rank its own T processors, its team bound inside them, and the
        # launcher confined to the 2T processors the job asks for.
        threads = min(2, len(self.cpus) // 2)
        flags = ["--map-by", f"slot:pe={threads}", "--bind-to", "core"]
        # Open MPI binds by the host's cores, which may lie outside the test's.
        confined = sorted(set().union(*open_mpi_bindings(2, flags)))
        self.assertEqual(len(confined), 2 * threads)
        for bind in self.BINDINGS:
            for places in self.PLACES:
                with self.subTest(bind=bind, places=places):
                    command = ["taskset", "-c", cpu_list(confined), MPIEXEC, NUMPROC_FLAG, "2",
                               *PREFLAGS, *flags, PIBENCH_MPI, *POSTFLAGS, "1000000",
                               str(threads)]
                    result = run(command, env=self.environment(bind, places))
                    report_lines(result, f"OMP_PROC_BIND={bind} OMP_PLACES={places}")
                    lines = [RANK_LINE.fullmatch(line) for line in result.stderr.splitlines()]
                    self.assertTrue(lines and all(lines), result.stderr)
                    places_seen = [set(parse_cpu_list(m.group(5))) for m in lines]
                    self.assertEqual(len(places_seen), 2, result.stderr)
                    self.assertFalse(places_seen[0] & places_seen[1], result.stderr)
                    self.assertEqual(places_seen[0] | places_seen[1], set(confined),
                                     result.stderr)
                    self.assertEqual([m.group(3) for m in lines], [str(threads)] * 2)


@unittest.skipUnless(LIBGOMP and FAKE_LOADAVG and hasattr(os, "sched_getaffinity"),
                     "needs libgomp's load rule, the fake load and processor affinity")
class Dynamic(unittest.TestCase):
    """OMP_DYNAMIC=false keeps the teams asked under a load that would cut
    them; without it the runtime's rule holds, as in pibench."""

    def test_omp_dynamic_false_runs_the_teams_asked(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("needs two processors")
        host = socket.gethostname()
        # A load of 1.0 takes one thread off two.
        cut = (f"pibench-mpi: warning: 2 of 2 ranks ran fewer than the 2 threads asked (rank 0: 1 "
               f"on {len(cpus)} processors; rank 1: 1 on {len(cpus)} processors)\n"
               f"pibench-mpi: with dynamic adjustment on, the OpenMP runtime takes the 15-minute "
               f"load average of host {host} (1.00) plus 0.1, rounded down (1), off the 2 threads "
               f"asked; "
               f"OMP_DYNAMIC=false runs the teams asked\n")
        def crowded(threads):
            # Unbound, both ranks run on all of this process's processors:
            # on fewer than their threads, that is said too.
            if threads <= len(cpus):
                return ""
            return (f"pibench-mpi: warning: ranks 0 and 1 on host {host} share processors "
                    f"{cpu_list(cpus)} and ran {threads} threads on those {len(cpus)} processors: "
                    f"give each rank processors of its own with mpirun --map-by "
                    f"slot:pe={min(len(cpus) // 2, 2)} --bind-to core\n")
        cases = [("false", 2), ("FALSE", 2), (" False\t", 2), (None, 1), ("true", 1)]
        for value, team in cases:
            with self.subTest(OMP_DYNAMIC=value):
                env = quiet_environment(PIBENCH_FAKE_LOAD="1", PIBENCH_MPI_RANK_LINES="1")
                env.pop("OMP_DYNAMIC", None)
                if value is not None:
                    env["OMP_DYNAMIC"] = value
                result = mpirun(2, "1000", "2", oversubscribe=False, flags=["--bind-to", "none"],
                                env=env)
                self.assertEqual(report_lines(result, f"OMP_DYNAMIC={value}")[0],
                                 pibench_line1("1000", "2"))
                stderr = result.stderr.splitlines(keepends=True)
                ranks = [RANK_LINE.fullmatch(line.rstrip("\n")) for line in stderr]
                self.assertEqual([(m.group(1), m.group(3), m.group(4)) for m in ranks if m],
                                 [("0", str(team), "2"), ("1", str(team), "2")], result.stderr)
                # Besides the rank lines and a note on idle processors where the
                # job has fewer than the host: the warning where the teams were cut.
                rest = "".join(line for line, m in zip(stderr, ranks)
                               if not m and "in no rank's mask" not in line)
                self.assertEqual(rest, cut if team < 2 else crowded(2 * team))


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
    """The live processes of marker (launches.marked_environments), by MPI
    rank: (pid, the processor time it has used, in clock ticks)."""
    found = {}
    for pid, env in launches.marked_environments(marker).items():
        rank = env.get(b"OMPI_COMM_WORLD_RANK")
        if rank is None:
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        found[int(rank)] = (pid, int(stat[11]) + int(stat[12]))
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
