"""What produced a result: the machine, its load, the program's build, the
environment and the job, recorded beside every result so that two results
can be compared."""

import datetime
import os
import platform
import subprocess

SCHEMA_VERSION = 1
# Variables of the OpenMP runtimes (libgomp, LLVM's libomp), and the Open MPI
# settings the tool itself may set.
ENVIRONMENT_PREFIXES = ("OMP_", "KMP_", "GOMP_")
SLURM_VARIABLES = ("SLURM_JOB_ID", "SLURM_JOB_NODELIST", "SLURM_CPUS_PER_TASK")
# --version's keys, and the JSON's names for them.
VERSION_KEYS = {"compiler": "compiler", "OpenMP runtime": "openmp_runtime",
                "block sum": "block_sum", "MPI library": "mpi_library"}
GOVERNOR = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"
PROC_STAT = "/proc/stat"


def processor_count():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def processor_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine() or "unknown processor"


def load_average():
    return os.getloadavg()[2] if hasattr(os, "getloadavg") else None


def load_averages():
    """The 1-, 5- and 15-minute loads, or None where the system has none."""
    return [round(load, 2) for load in os.getloadavg()] if hasattr(os, "getloadavg") else None


def processor_times():
    """The machine's processor time so far, in ticks, and the part of it that
    the hypervisor ran other work in (steal); None where the system does not
    say (not Linux, or a kernel without the steal column)."""
    try:
        with open(PROC_STAT) as f:
            fields = f.readline().split()
    except OSError:
        return None
    if len(fields) < 9 or fields[0] != "cpu":
        return None
    ticks = [int(v) for v in fields[1:9]]  # guest time is inside user time already
    return sum(ticks), ticks[7]


def steal_share(before, after):
    """The share of the processors' time stolen between two processor_times()."""
    if before is None or after is None or after[0] <= before[0]:
        return None
    return round((after[1] - before[1]) / (after[0] - before[0]), 3)


def processor_list(cpus):
    """Processor numbers as ranges: 0-3,8,10-11."""
    parts, cpus = [], sorted(cpus)
    k = 0
    while k < len(cpus):
        j = k
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[k]) if j == k else f"{cpus[k]}-{cpus[j]}")
        k = j + 1
    return ",".join(parts)


def affinity():
    """The processors the sweep may use, or None where the system does not say."""
    try:
        return processor_list(os.sched_getaffinity(0))
    except AttributeError:
        return None


def online():
    try:
        return os.sysconf("SC_NPROCESSORS_ONLN")
    except (AttributeError, ValueError, OSError):
        return os.cpu_count()


def governor():
    try:
        with open(GOVERNOR) as f:
            return f.read().strip() or None
    except OSError:
        return None


def ask_process(cmd, timeout=30, cpus=None):
    """A short command's (status, standard output), on the processors cpus
    where given; None where it cannot run."""
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus is not None else None
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                              preexec_fn=pin)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.returncode, done.stdout


def program_version(program, name, *others, ask=ask_process):
    """What `program --version` says of its build, each field None when it
    does not answer in the form `name VERSION` then `key: value` lines (an
    older build does not). ask runs it: a runner's, in a sweep."""
    facts = {"version": None, **{key: None for key in VERSION_KEYS.values()}}
    answer = ask([str(program), "--version"])
    if answer is None:
        return facts
    status, stdout = answer
    lines = stdout.splitlines()
    first, _, version = lines[0].partition(" ") if lines else ("", "", "")
    if status != 0 or first not in (name, *others):
        return facts
    facts["version"] = version.strip() or None
    for line in lines[1:]:
        key, colon, value = line.partition(": ")
        if colon and key in VERSION_KEYS:
            facts[VERSION_KEYS[key]] = value.strip()
    return facts


def shown_path(path):
    """A path as a result may record it. One given relative stays as given;
    an absolute one, given or the tool's own choice, is relative to the
    current folder where it lies under it, starts with ~ under the home
    folder, and stays absolute elsewhere (never ../../usr/bin/pibench)."""
    text = str(path)
    if not os.path.isabs(text):
        return text
    here = os.getcwd()
    home = os.path.expanduser("~")
    try:
        if os.path.commonpath([here, text]) == here:
            return os.path.relpath(text, here)
        if home not in ("/", "") and os.path.commonpath([home, text]) == home:
            return "~/" + os.path.relpath(text, home)
    except ValueError:  # another drive
        pass
    return text


def shown_word(word):
    """shown_path for a command-line word, also after an option's '='."""
    option, equals, value = word.partition("=")
    if equals and os.path.isabs(value):
        return f"{option}={shown_path(value)}"
    return shown_path(word) if os.path.isabs(word) else word


def environment(extra):
    """Every OpenMP runtime variable the runs saw: the caller's, with what the
    tool adds (extra) over them."""
    seen = {k: v for k, v in os.environ.items() if k.startswith(ENVIRONMENT_PREFIXES)}
    seen.update(extra)
    return dict(sorted(seen.items()))


def context(program, name, mpi_program, launcher, dynamic, extra, loads, command,
            ask=ask_process):
    """The context object of a result. program and name: what ran (its path
    as recorded, and the name its --version starts with); mpi_program:
    pibench-mpi when it ran, for its MPI library."""
    # pibench-mpi started as one rank may be a thread sweep's program too.
    facts = program_version(program["run"], name, "pibench-mpi", ask=ask)
    mpi_library = facts.pop("mpi_library")
    if mpi_program is not None and mpi_program != program["run"]:
        mpi_library = program_version(mpi_program, "pibench-mpi", ask=ask)["mpi_library"]
    uname = platform.uname()
    return {
        "schema_version": SCHEMA_VERSION,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "host": platform.node() or None,
        "kernel": " ".join(part for part in (uname.system, uname.release, uname.version,
                                             uname.machine) if part),
        "processor": {"model": processor_model(), "online": online(), "affinity": affinity()},
        "governor": governor(),
        "load_average": loads,
        "steal": None,
        "program": {"path": program["shown"], **facts},
        "mpi_library": mpi_library,
        "launcher": launcher,
        "dynamic": dynamic,
        "environment": environment(extra),
        "slurm": {k: os.environ[k] for k in SLURM_VARIABLES if k in os.environ},
        "command": command,
    }


def readings():
    """The machine before or after a sweep: its three load averages, its
    15-minute load alone, and its processor times (for the steal)."""
    return {"loads": load_averages(), "load": load_average(), "times": processor_times()}
