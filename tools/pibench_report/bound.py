"""The machine's bound on a row: the time the row's steps would take if every
processor its team used did nothing but the block sum's divisions, as fast
as the divider takes them. The divider probe (pibench-divider-probe, built
with pibench) measures that throughput once a sweep, on one processor; a
row's bound is its steps times the probe's time a term over the processors
its team used, and of_bound the bound over the row's median: how near the
row came to what the machine allows (1 at the bound, never above but for
noise). It leaves out a clock that falls as more cores run, and other work."""

import os
import re
import shutil
from pathlib import Path

from .context import shown_path

PROBE = "pibench-divider-probe"
PACKAGE = Path(__file__).resolve().parent
LINE = re.compile(r"divider: (\d+(?:\.\d+)?) ns a term \((.+)\)")
# A row this far from its bound, at a team of several, is said to lose time
# somewhere: the capacity runs say where.
FAR = 0.8


def probe_of(program):
    """The probe built with program, beside it, or else the report's own (an
    install's PREFIX/libexec/pibench, a checkout's release build); None
    where there is none."""
    found = program if os.sep in str(program) else shutil.which(str(program)) or program
    share = PACKAGE.parent
    candidates = [Path(found).parent / PROBE,
                  share.parent.parent / "libexec" / "pibench" / PROBE,
                  PACKAGE.parent.parent / "build" / "release" / PROBE]
    return next((str(p) for p in candidates if p.is_file() and os.access(p, os.X_OK)), None)


# The processors the probe runs on, one after another: on a shared machine
# one may be busy the whole 0.2 s, and the fastest is the divider's.
TRIES = 3


def measure(program, ask, processors):
    """The divider's time a term, by the probe pinned in turn to TRIES of the
    processors the sweep may use, spread over them, the fastest kept:
    {"ns_per_term", "divider", "processor", "probe"}; None where no probe
    answers."""
    probe = probe_of(program)
    if probe is None or not processors:
        return None
    ordered = sorted(processors)
    chosen = sorted({ordered[(len(ordered) - 1) * k // max(TRIES - 1, 1)] for k in range(TRIES)},
                    reverse=True)
    best = None
    for cpu in chosen:
        answer = ask([probe], cpus={cpu})
        match = LINE.fullmatch(answer[1].strip()) if answer and answer[0] == 0 else None
        if match is None:
            return None
        found = {"ns_per_term": float(match.group(1)), "divider": match.group(2),
                 "processor": cpu, "probe": shown_path(probe)}
        if best is None or found["ns_per_term"] < best["ns_per_term"]:
            best = found
    return best


def processors_used(row, sweep, processors):
    """The processors a row's team ran on: the threads that ran (each rank's,
    summed over the ranks), no more than the sweep may use on one host."""
    if sweep == "layouts":
        used = sum(row["teams"]) if row.get("teams") else row["threads"] * (row["ranks"] or 1)
        return min(used, processors)
    team = row.get("team") or row["threads"]
    if sweep == "ranks":
        # The ranks may be on several hosts: no cap.
        return row["ranks"] * team
    return min(team, processors)


def add_bounds(rows, sweep, steps, divider, processors):
    """Each row's bound_s and of_bound (None where the divider is unknown)."""
    for row in rows:
        row["bound_s"] = row["of_bound"] = None
        if divider is None:
            continue
        terms = row.get("steps", steps)
        row["bound_s"] = terms * divider["ns_per_term"] * 1e-9 / processors_used(
            row, sweep, processors)
        if row["median_s"] > 0:
            row["of_bound"] = row["bound_s"] / row["median_s"]


def where_the_time_went(rows, sweep):
    """A line where the largest full-team row is far from its bound: how much
    of its time the machine's own (the capacity runs, independent one-thread
    processes) takes, and how much the team's runtime does beyond; else None."""
    full = [r for r in rows if not r["short"] and r.get("of_bound")]
    if not full or sweep != "threads":
        return None
    row = full[-1]
    if row["threads"] < 2 or row["of_bound"] >= FAR:
        return None
    label = f"{row['threads']} thread(s)"
    text = (f"bound: at {label} the team took {1 / row['of_bound']:.2f} times its bound "
            f"({row['bound_s']:.3f} s)")
    capacity = row.get("capacity_s")
    if capacity:
        machine = capacity / row["bound_s"]
        text += (f"; the capacity runs took {machine:.2f} times it, the machine's share "
                 "(processors shared with other work, a clock that falls as more run), and "
                 f"the team {row['median_s'] / capacity - 1:+.1%} beyond them, its runtime's")
    else:
        text += "; capacity runs (without --no-capacity) would tell the machine's share from " \
                "the runtime's"
    return text + "."
