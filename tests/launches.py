"""Launches for the end-to-end tests: each command's whole output is kept and
shown under the test that fails, and a timeout ends every process the
launcher started.

Open MPI gives each rank, and each daemon it starts on another host, a
process group of its own: a timeout that ends only the launcher's group
leaves them running. They stay in the launcher's session, which is given
its own here, and a timeout ends the whole session.
"""

import os
import re
import shlex
import signal
import subprocess
import time
import unittest

# What the running test launched: (title, text), shown if it fails.
_kept = []


def keep(title, text):
    """Shows text (a job's output file, a log) under the running test if it fails."""
    _kept.append((title, text))


def _text(data):
    if data is None:
        return "(not captured)"
    if isinstance(data, bytes):
        data = data.decode(errors="replace")
    return data if data else "(empty)"


def session_members(sid):
    """The live processes of session sid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # State, parent, group, session.
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _kill_until_gone(find, tries):
    """SIGKILL to every process find() names, again until it names none."""
    for _ in range(tries):
        pids = find()
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.05)


def end_session(sid):
    """Kills every process of session sid, which a launcher started with
    start_new_session leads, ranks and remote daemons included."""
    _kill_until_gone(lambda: session_members(sid), 50)


def stop_session(sid, grace=10):
    """Ends session sid as a supervisor would: SIGTERM to each of its
    processes, so that a program that ends what it started (the scaling
    report) can, then after grace seconds end_session."""
    for pid in session_members(sid):
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.monotonic() + grace
    while session_members(sid) and time.monotonic() < deadline:
        time.sleep(0.05)
    end_session(sid)


def marked_environments(marker):
    """The live processes whose environment holds marker=1: {pid: their
    environment, as bytes}. A marker set in a command's environment follows
    all it starts, in any session (the scaling report gives each of its runs
    a session of its own)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
        except OSError:
            continue
        if env.get(marker.encode()) == b"1" and alive(int(entry)):
            found[int(entry)] = env
    return found


def marked_processes(marker):
    """The live processes of marker (marked_environments): {pid: argv}."""
    found = {}
    for pid in marked_environments(marker):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found[pid] = [w.decode(errors="replace") for w in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
    return found


def end_marked(marker):
    """Kills every live process of marker; the argv of each found at first."""
    found = marked_processes(marker)
    _kill_until_gone(lambda: list(marked_environments(marker)), 100)
    return list(found.values())


# Open MPI 4.x's launcher can fail a job whose every rank finalized and exited
# 0 (docs/mpi.md): status 1, and its message, with PID 0, in a block of its
# own between lines of dashes. The tests keep their own copy of the rule that
# the scaling report applies, so that a change to the report's cannot let a
# failed job pass a test; tests/exit_race_cases.py holds both to one table.
EXIT_RACE = re.compile(r"^\S+ has exited due to process rank \d+ with PID 0 on\n"
                       r"node \S+ exiting improperly\. ", re.MULTILINE)
DASHES = re.compile(r"^-{20,}$", re.MULTILINE)
LINE1 = re.compile(r"The value of PI is .{15}")
TICK_LINE = re.compile(r"The time to calculate PI was \d+\.\d\d seconds \(-?\d+, -?\d+\)")


def only_exit_race(returncode, out, err):
    """True for a launch that failed only by Open MPI's exit race: status 1,
    pibench-mpi's whole report on standard output, and on standard error
    nothing but its own lines and Open MPI's one block that says so."""
    race = EXIT_RACE.search(err)
    lines = out.split("\n")
    if returncode != 1 or race is None or len(lines) != 4 or lines[3] != "":
        return False
    if not (LINE1.fullmatch(lines[0]) and TICK_LINE.fullmatch(lines[1])
            and TICK_LINE.fullmatch(lines[2])):
        return False
    before = list(DASHES.finditer(err, 0, race.start()))
    after = DASHES.search(err, race.end())
    if not before or after is None:
        return False
    rest = err[:before[-1].start()] + err[after.end():]
    return all(line.startswith("pibench-mpi: ") for line in rest.splitlines() if line.strip())


def exit_race_only(result):
    """True when the job's report is whole and its launcher failed only by Open
    MPI 4.x's exit race ("process rank N with PID 0 ... exiting improperly"
    after every rank finalized, docs/mpi.md): the run is done."""
    out, err = _text(result.stdout), _text(result.stderr)
    return only_exit_race(result.returncode, out, err)


def run(command, timeout, input=None, **kwargs):
    """subprocess.run with a timeout in a session of its own: on timeout
    every process of the session is killed and an AssertionError raised.
    The output is kept for the running test."""
    title = shlex.join(str(word) for word in command)
    if kwargs.pop("capture_output", False):
        kwargs.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    job = subprocess.Popen(command, start_new_session=True,
                           stdin=subprocess.PIPE if input is not None else kwargs.pop("stdin", None),
                           **kwargs)
    try:
        out, err = job.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        stop_session(job.pid)
        try:
            out, err = job.communicate(timeout=10)
        except subprocess.TimeoutExpired as held:
            # A process that left the session holds the pipes.
            out, err = held.stdout, held.stderr
        keep(f"{title} (no end after {timeout:g} s, killed)",
             f"--- stdout\n{_text(out)}\n--- stderr\n{_text(err)}")
        raise AssertionError(f"{title}: no end after {timeout:g} s") from None
    # What the launcher left behind in its session goes with it.
    end_session(job.pid)
    keep(f"{title} (status {job.returncode})", f"--- stdout\n{_text(out)}\n--- stderr\n{_text(err)}")
    return subprocess.CompletedProcess(command, job.returncode, out, err)


class _Result(unittest.TextTestResult):
    """Adds to each failure what its test launched."""

    _shown = 0

    def startTest(self, test):
        _kept.clear()
        self._shown = 0
        super().startTest(test)

    def _add_launches(self, entries):
        kept = _kept[self._shown:]
        self._shown = len(_kept)
        if kept and entries:
            test, text = entries[-1]
            text += "".join(f"\n=== {title}\n{body}\n" for title, body in kept)
            entries[-1] = (test, text)

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._add_launches(self.failures)

    def addError(self, test, err):
        super().addError(test, err)
        self._add_launches(self.errors)

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is None:
            self._shown = len(_kept)
        elif issubclass(err[0], test.failureException):
            self._add_launches(self.failures)
        else:
            self._add_launches(self.errors)


def main():
    """unittest.main, each failure followed by the whole output of every
    command its test (or subtest) launched."""
    unittest.main(verbosity=2, testRunner=unittest.TextTestRunner(resultclass=_Result,
                                                                  verbosity=2))
