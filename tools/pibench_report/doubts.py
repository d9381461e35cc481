"""The reasons to doubt a sweep's figures, one line each, and the doubts of
each row they name; with the one machine rule (a busy machine, a host that
steals time) that the sweeps, compare and the history's check share."""

import math
import re
import statistics

from .result import row_label, short
from .stats import outlying

# The MAD is at least the tick clock's millisecond and 1% of the median: where
# most runs agree to the tick the MAD is 0, and any other run, one tick or 5%
# off, would be an outlier. With the floor an outlier is 15% or more off.
TICK_S = 0.001
MAD_FLOOR = 0.01
# A first timed run this much slower than the median of the others.
SLOW_FIRST = 1.5
# Runs shorter than this: the tick clock's millisecond is 1% or more of them.
TIMES_WELL_S = 0.1
BUSY_LOAD = 0.9
# Steal time past which a virtual machine's host is taking a visible share.
STOLEN_SHARE = 0.05
# Figures that cannot be, beyond what runs' noise explains: an efficiency
# above 100% by more than this, or the same command timed again (the one-thread
# capacity run) faster by more than this.
IMPOSSIBLE_MARGIN = 0.05
# A baseline whose runs spread (fastest to slowest) by more than this share
# of their median: every speedup drawn from it is the disturbance's.
BASELINE_SPREAD = 0.5
# The mark of a figure that a warning says cannot be right.
DOUBT_MARK = "!"


# -- the machine ------------------------------------------------------------------------


def busy_loads(readings):
    """Of (when, 15-minute load) readings, those of a busy machine."""
    return [(when, load) for when, load in readings
            if isinstance(load, (int, float)) and not isinstance(load, bool)
            and load >= BUSY_LOAD]


def stolen(steal):
    """Whether a share of steal time is one the times show."""
    return isinstance(steal, (int, float)) and steal >= STOLEN_SHARE


def load_warning(load):
    """What the 15-minute load will do to the teams, or None. With dynamic
    adjustment on, libgomp grants min(asked, processors) - floor(load + 0.1)
    threads, and at least one."""
    if load is None:
        return None
    taken = math.floor(load + 0.1)
    if taken < 1:
        return None
    return (f"the 15-minute load average is {load:.2f}: libgomp, with dynamic adjustment on, "
            f"takes {taken} thread{'s' if taken > 1 else ''} off every team it grants, so "
            f"teams will be smaller than asked (the team column shows what ran)")


def side_doubts(context, name):
    """What made every row of one side's sweep doubtful, as compare says it:
    its load or its steal time."""
    context = context or {}
    loads = context.get("load_average") if isinstance(context.get("load_average"), dict) else {}
    readings = [(when, values[2]) for when in ("before", "after")
                if isinstance(values := loads.get(when), list) and len(values) == 3]
    found = []
    busy = [f"{load:.2f} {when}" for when, load in busy_loads(readings)]
    if busy:
        found.append(f"{name} ran at a 15-minute load of {' and '.join(busy)}")
    steal = context.get("steal")
    if stolen(steal):
        found.append(f"{name} lost {steal:.0%} of its processors' time to steal")
    return found


def machine_doubts(document):
    """The sweep's doubts about the whole machine, as the history's check
    says them: a busy machine (the 15-minute load), a host taking its time
    (steal)."""
    loads = document.get("load_15min") or {}
    busy = [load for _, load in busy_loads((when, loads.get(when))
                                           for when in ("before", "after"))]
    found = []
    if busy:
        found.append(f"busy machine (15-minute load {max(busy):.2f})")
    steal = (document.get("context") or {}).get("steal")
    if stolen(steal):
        found.append(f"steal time {steal:.0%}")
    return found


# A sweep's warning of placement, which names its rows.
PLACEMENT_WARNING = re.compile(r"pibench-mpi warned of its placement in \d+ of \d+ rows "
                               r"\((.*?)\), whose")


def unjudged(row, sweep, document):
    """Why a stored row cannot be judged against others, in words; none where
    it can: a team that ran short, runs too brief to time, or threads on
    shared processors. Other work (the load, steal, outliers) only widens the
    spread of the runs, which the judgement weighs."""
    found = ["short team"] if short(row) else []
    times = row.get("times") or []
    if times and min(times) < TIMES_WELL_S:
        found.append(f"runs under {TIMES_WELL_S} s")
    if placed_badly(row, sweep, document):
        found.append(PLACEMENT_DOUBT)
    return found


def placed_badly(row, sweep, document):
    """Whether pibench-mpi warned that the row's threads shared processors."""
    if sweep == "layouts":
        return any(": warning: " in w for w in row.get("warnings") or [])
    if isinstance(row.get("doubts"), list):
        return any(isinstance(d, str) and d.startswith(PLACEMENT_DOUBT) for d in row["doubts"])
    label = row_label(row, sweep)
    for warning in document.get("warnings") or []:
        match = PLACEMENT_WARNING.match(warning) if isinstance(warning, str) else None
        if match and label in match.group(1).split(", "):
            return True
    return False


def row_doubts(row, sweep, document):
    """Why a stored row's median is not to be trusted, in words; none when it
    is: a short team, the sweep's trust warnings that name the row (as the
    row keeps them, or for an older result found again from its times), its
    placement warnings, and the warnings about the whole machine."""
    found = ["short team"] if short(row) else []
    if isinstance(row.get("doubts"), list):
        found += [d.split(" (", 1)[0] for d in row["doubts"] if isinstance(d, str)]
    else:
        times = row.get("times") or []
        first = slow_first(times)
        if first:
            found.append("a slow first run")
        counted = times[1:] if first else times
        if len(counted) >= 3 and outliers(counted):
            found.append("outliers")
        if times and min(times) < TIMES_WELL_S:
            found.append(f"runs under {TIMES_WELL_S} s")
        label = row_label(row, sweep) if sweep != "layouts" else None
        for warning in document.get("warnings") or []:
            match = PLACEMENT_WARNING.match(warning) if isinstance(warning, str) else None
            if match and label in match.group(1).split(", "):
                found.append(PLACEMENT_DOUBT)
    if sweep == "layouts" and row.get("warnings"):
        found.append(PLACEMENT_DOUBT)
    return found + machine_doubts(document)


def outliers(times):
    """The times whose modified Z-score is above OUTLIER_SCORE."""
    return outlying(times, max(TICK_S, MAD_FLOOR * statistics.median(times)))


def slow_first(times):
    """The first run, when it was much slower than the median of the rest."""
    if len(times) < 3:
        return None
    rest = statistics.median(times[1:])
    return (times[0], rest) if times[0] > SLOW_FIRST * rest else None


def short_warning(rows, sweep, fixed_teams, dynamic):
    """How many rows ran short, why, and what runs the teams asked; or None."""
    short = [r for r in rows if r["short"]]
    if not short:
        return None
    what = "fewer threads ran than asked" + ("" if sweep == "threads" else
                                             ", in at least one rank")
    ratio = "weak efficiency" if "weak_efficiency" in rows[0] else "speedup, efficiency"
    figures = {"threads": f"{ratio}, serial fraction or overhead",
               "ranks": f"{ratio} or serial fraction",
               "layouts": "relative speed or best layout"}[sweep]
    text = (f"{len(short)} of {len(rows)} rows ran short ({what}), so no {figures} is drawn "
            "from them")
    if sweep != "layouts" and rows[0]["short"]:
        text += f", nor from any row, as the baseline ({row_label(rows[0], sweep)}) ran short"
    if sweep != "layouts":
        text += ", and the fit leaves their runs out"
    said = next((r["program_warnings"] for r in short if r["program_warnings"]), [])
    if said:
        text += ". Why: " + " ".join(said)
    elif dynamic:
        text += (". Why: the OpenMP runtime's dynamic adjustment grants fewer threads on a "
                 "busy machine")
    else:
        text += (". Why: not dynamic adjustment, as OMP_DYNAMIC=false was set; a thread limit "
                 "(OMP_THREAD_LIMIT) or a pibench-mpi that does not honour OMP_DYNAMIC")
    if sweep == "threads" and not fixed_teams:
        text += ". --fixed-teams runs the teams asked"
    elif sweep != "threads" and dynamic:
        text += ". Without --dynamic, pibench-mpi runs the teams asked"
    return text + "."


# How the doubts that interleaving does not answer begin: a run too brief for
# the tick clock, threads sharing processors. The others (a slow first run,
# outliers, a disturbed baseline) are other work's, which interleaved runs share.
BRIEF_DOUBT = "runs under"
PLACEMENT_DOUBT = "pibench-mpi warned of its placement"


def doubt(row, text, *marked):
    """Notes a reason to doubt a row's times (text, or None for none), and the
    figures a warning marks in it."""
    row.setdefault("doubts", [])
    if text is not None:
        row["doubts"].append(text)
    row.setdefault("marked", [])
    row["marked"] += [column for column in marked if column not in row["marked"]]


def runs_range(times):
    return f"{min(times):.3f} to {max(times):.3f} s"


def impossible_figures(rows, sweep, fixed_teams):
    """Warnings of figures that cannot be, each naming its row and the runs'
    range; the figures stay, marked. The speedups are over the first row."""
    warnings = []
    if sweep == "layouts" or not rows:
        return warnings
    base = rows[0]
    unit = "thread(s)" if sweep == "threads" else "rank(s)"
    size = "threads" if sweep == "threads" else "ranks"
    over = [r for r in rows if r.get("efficiency") is not None
            and r["efficiency"] > 1 + IMPOSSIBLE_MARGIN]
    if over:
        texts = []
        for r in over:
            text = (f"{row_label(r, sweep)}: {r['efficiency']:.1%}, a speedup of "
                    f"{r['speedup']:.2f} on {r[size]} {unit}, its runs {runs_range(r['times'])}")
            texts.append(text)
            # The times in doubt are the baseline's, which other work slowed.
            doubt(r, None, "speedup", "efficiency")
            doubt(base, f"slowed: {row_label(r, sweep)} ran at an efficiency of "
                        f"{r['efficiency']:.1%} against it")
        warnings.append(f"efficiency above 100%, a speedup beyond the team that ran: "
                        f"{'; '.join(texts)}; against the baseline's ({row_label(base, sweep)}) "
                        f"runs of {runs_range(base['times'])}: the baseline was slowed by other "
                        f"work, marked {DOUBT_MARK}")
    # A weak row does P times the baseline's work on P threads: in less time
    # than the baseline only if the baseline was slowed.
    weak_over = [r for r in rows if r.get("weak_efficiency") is not None
                 and r["weak_efficiency"] > 1 + IMPOSSIBLE_MARGIN]
    if weak_over:
        texts = []
        for r in weak_over:
            texts.append(f"{row_label(r, sweep)}: {r['weak_efficiency']:.1%}, {r[size]} times "
                         f"the work in less time, its runs {runs_range(r['times'])}")
            doubt(r, f"weak efficiency {r['weak_efficiency']:.1%}, above 100%",
                  "weak_efficiency", "serial_fraction")
        warnings.append(f"weak efficiency above 100%, more work than the baseline's in less "
                        f"time: {'; '.join(texts)}; against the baseline's "
                        f"({row_label(base, sweep)}) runs of {runs_range(base['times'])}: the "
                        f"baseline was slowed by other work, marked {DOUBT_MARK}")
    # Without --fixed-teams the one-thread capacity run is the one-thread
    # team's own command, timed again: its ratio is 1 but for noise.
    if sweep == "threads" and not fixed_teams:
        for r in rows:
            capacity = r.get("capacity_times")
            ratio = (statistics.median(r["times"]) / statistics.median(capacity)
                     if capacity and min(capacity) > 0 else None)
            if (r["threads"] == 1 and r is base and ratio is not None
                    and ratio < 1 - IMPOSSIBLE_MARGIN):
                doubt(r, f"capacity ratio {ratio:.2f}, the same command timed again",
                      "runtime_overhead")
                warnings.append(
                    f"a capacity ratio below 1 at {row_label(r, sweep)}: {ratio:.2f}, where the "
                    f"capacity run is the team's own command: the team's runs took "
                    f"{runs_range(r['times'])} and the same command's again "
                    f"{runs_range(r['capacity_times'])}: the machine changed between them, "
                    f"marked {DOUBT_MARK}")
    times = base["times"]
    middle = statistics.median(times)
    drawn = any(r.get("speedup", r.get("weak_efficiency")) is not None for r in rows[1:])
    if drawn and max(times) - min(times) > BASELINE_SPREAD * middle:
        doubt(base, f"baseline runs {runs_range(times)}, spread beyond half their median",
              "median_s")
        warnings.append(f"the baseline's runs ({row_label(base, sweep)}) spread by more than "
                        f"half their median of {middle:.3f} s: {runs_range(times)}; every "
                        f"speedup is drawn from it, marked {DOUBT_MARK}: run again on a quieter "
                        "machine")
    return warnings


def trust_warnings(rows, sweep, loads, fixed_teams, dynamic, steal=None):
    """Every reason to doubt the figures, one line each: the short teams first.
    Each row that a warning names keeps its reasons as "doubts"."""
    warnings = []
    for row in rows:
        row.setdefault("doubts", [])
        row.setdefault("marked", [])
    short = short_warning(rows, sweep, fixed_teams, dynamic)
    if short:
        warnings.append(short)
    # Full teams on shared processors: timed as they ran, but not as the
    # layout they claim to be. The layouts' table has a column for these.
    crowded = [(row_label(row, sweep), line) for row in rows
               if sweep != "layouts" and not row["short"]
               for line in row.get("program_warnings") or []
               if line.startswith("pibench-mpi: warning: ")]
    for row in rows:
        if any(label == row_label(row, sweep) for label, _ in crowded):
            doubt(row, PLACEMENT_DOUBT)
    if crowded:
        labels = sorted({label for label, _ in crowded}, key=[row_label(r, sweep) for r in rows].index)
        warnings.append(f"pibench-mpi warned of its placement in {len(labels)} of {len(rows)} "
                        f"rows ({', '.join(labels)}), whose times are those of threads sharing "
                        f"processors: {crowded[0][1]}")
    busy = [f"{load:.2f} {when}" for when, load in busy_loads(zip(("before", "after"), loads))]
    if busy:
        warnings.append(f"the 15-minute load average was {' and '.join(busy)} the sweep: other "
                        "work shared the processors, so the times may be longer and the teams "
                        "smaller than on a quiet machine")
    if stolen(steal):
        warnings.append(f"the hypervisor ran other work in {steal:.0%} of the processors' time "
                        "during the sweep (steal time): this virtual machine shares its host's "
                        "processors, so the times may be longer and more spread than on a host "
                        "of its own")
    firsts, slow, fast, brief = [], [], [], []
    for row in rows:
        label = row_label(row, sweep)
        series = [(label, row["times"])]
        if row.get("capacity_times"):
            series.append((f"{label}, capacity", row["capacity_times"]))
        for name, times in series:
            # The capacity runs' doubts are theirs alone: the row's times are the team's.
            own = row if name == label else {}
            first = slow_first(times)
            if first:
                firsts.append(f"{name}: {first[0]:.3f} s against {first[1]:.3f} s")
                doubt(own, f"a slow first run ({firsts[-1]})")
            counted = times[1:] if first else times
            far = outliers(counted) if len(counted) >= 3 else []
            # Against the median their score was taken from.
            middle = statistics.median(counted)
            for side, these in ((slow, [t for t in far if t > middle]),
                                (fast, [t for t in far if t < middle])):
                if these:
                    side.append(f"{name}: {', '.join(f'{t:.3f}' for t in these)} s of a median "
                                f"of {middle:.3f} s")
                    doubt(own, f"outliers ({side[-1]})")
            if min(times) < TIMES_WELL_S:
                brief.append(f"{name}: {min(times):.3f} s")
                doubt(own, f"{BRIEF_DOUBT} {TIMES_WELL_S} s ({brief[-1]})")
    if firsts:
        warnings.append(f"a first timed run much slower (over {SLOW_FIRST} times the median of "
                        f"the rest): {'; '.join(firsts)}; something was still warming up (the "
                        "processor's clock, the caches, the runtime's threads): run again or "
                        "raise --repeat")
    if slow:
        warnings.append("statistical outliers, slower than the rest (modified Z-score above 10 "
                        f"over the median absolute deviation): {'; '.join(slow)}; other programs "
                        "may have interrupted them: run again on a quieter machine")
    if fast:
        # Other work does not make a run faster: the rest were slowed, or this one differed.
        warnings.append("statistical outliers, faster than the rest (modified Z-score above 10 "
                        f"over the median absolute deviation): {'; '.join(fast)}; the other runs "
                        "may have been slowed (other programs, a processor clock held lower) "
                        "where these were not: run again on a quieter machine")
    if brief:
        warnings.append(f"runs under {TIMES_WELL_S} s, where the tick clock's millisecond is 1% "
                        f"or more of the time: {'; '.join(brief)}; more --steps time them better")
    warnings += impossible_figures(rows, sweep, fixed_teams)
    warnings += said_warnings(rows, sweep)
    warnings += beyond_bound(rows, sweep)
    return warnings


def beyond_bound(rows, sweep):
    """A row faster than the divider's bound, beyond noise: the probe was
    slowed (its processor shared with other work), not the row sped up."""
    over = [r for r in rows if (r.get("of_bound") or 0) > 1 + IMPOSSIBLE_MARGIN]
    if not over:
        return []
    for r in over:
        doubt(r, None, "of_bound")
    said = "; ".join(f"{row_label(r, sweep)}: {r['of_bound']:.1%} of it" for r in over)
    return [f"faster than the divider's bound ({said}): the probe, on processors other work "
            f"shared, measured the divider slower than it is, marked {DOUBT_MARK}"]


def said_warnings(rows, sweep):
    """A line for each thing the runs wrote on standard error beyond their
    teams (an argument read as other than given, a wrapper's words), with
    the rows whose runs wrote it: their times may be of other work than asked."""
    said = {}
    for row in rows:
        for line in row.get("notes") or []:
            said.setdefault(line, []).append(row_label(row, sweep))
    return [f"the runs at {', '.join(labels)} wrote on standard error: {line}"
            for line, labels in said.items()]
