"""The history's check: a new result's rows against the machine's own past.

A row's past is the medians of that row in the last results of the new
one's fingerprint (host, processor, program release, compiler, OpenMP
runtime, sweep, steps and mode). The new median is tested against them: a
two-sided t test of one new value against a sample, on the logarithms of
the medians, since a sweep's runs vary less among themselves than sweeps do
from one to the next. Its interval, where the new median may fall among the
past's, gives the verdict by compare's rule, and the rows share alpha by
Holm's method.
"""

import math
import random
import statistics

from . import stats
from .doubts import unjudged
from .result import KEYS, find_row
from .verdict import verdict

# Fewer past results than this, and the spread of the past cannot be told.
FEWEST_PAST = 3


def median_variance(logs):
    """The variance of the median of a sweep's log run times, as of a normal
    sample's (pi/2 times the mean's), its spread taken from the median
    absolute deviation: what the new median's own runs say of it, which an
    outlier, that the median shrugs off, does not widen."""
    if len(logs) < 2:
        return 0.0
    middle = statistics.median(logs)
    sigma = 1.4826 * statistics.median([abs(x - middle) for x in logs])
    return math.pi / 2 * sigma * sigma / len(logs)


def t_scale(sample, own):
    """The spread against which a new median is read: a new draw from the
    past's spread (its variance, and its mean's), and the new median's own
    variance, which a disturbed sweep widens."""
    n = len(sample)
    return math.sqrt(statistics.variance(sample) * (1 + 1 / n) + own)


def t_p_value(value, sample, own=0.0):
    """Two-sided: how likely a new median lies as far from the sample's mean as
    value does, by Student's t with len(sample) - 1 degrees of freedom; own
    is the new median's own variance."""
    n = len(sample)
    mean, scale = statistics.fmean(sample), t_scale(sample, own)
    if scale == 0:
        return 1.0 if value == mean else 0.0
    return 2 * stats.t_sf(abs(value - mean) / scale, n - 1)


def t_interval(value, sample, alpha, own=0.0):
    """The interval of value less the sample's mean that the same test keeps
    at 1 - alpha: it leaves out 0 exactly where t_p_value is below alpha."""
    n = len(sample)
    half = stats.t_quantile(1 - alpha / 2, n - 1) * t_scale(sample, own)
    return value - statistics.fmean(sample) - half, value - statistics.fmean(sample) + half


def checked_rows(sweep, new_document, past, alpha, min_change):
    """Each row of the new result: its median, the past's, the change with its
    interval, level and p-value, and the verdict; or why it was left out. A
    row is judged wherever its team ran in full, its runs were long enough to
    time and its threads had processors of their own, whatever the load: the
    load widens the spread of the past's medians, and so the interval."""
    rows = []
    for key, row in ((r.get(KEYS[sweep]), r) for r in new_document["results"]):
        entry = {"key": key, "new_median_s": statistics.median(row["times"]), "past_used": 0,
                 "past_median_s": None, "change": None, "change_low": None,
                 "change_high": None, "level": None, "p_value": None, "verdict": None,
                 "left_out": None}
        rows.append(entry)
        why = unjudged(row, sweep, new_document)
        if why:
            entry["left_out"] = "; ".join(why)
            continue
        medians = []
        for document in past:
            old = find_row(document, sweep, key)
            if old is not None and old.get("times") and not unjudged(old, sweep, document):
                medians.append(statistics.median(old["times"]))
        entry["past_used"] = len(medians)
        if len(medians) < FEWEST_PAST or min(medians) <= 0 or entry["new_median_s"] <= 0:
            entry["left_out"] = (f"{len(medians)} past result(s) usable for this row, "
                                 f"{FEWEST_PAST} needed")
            continue
        logs = [math.log(m) for m in medians]
        baseline = math.exp(statistics.fmean(logs))
        entry["past_median_s"] = baseline
        entry["change"] = entry["new_median_s"] / baseline - 1.0
        own = median_variance([math.log(t) for t in row["times"] if t > 0])
        entry["p_value"] = t_p_value(math.log(entry["new_median_s"]), logs, own)
        entry["_logs"], entry["_own"] = logs, own
    # The rows share alpha, by Holm's method over them.
    judged = [r for r in rows if r["p_value"] is not None]
    for r, level in zip(judged, stats.holm_levels([r["p_value"] for r in judged], alpha)):
        low, high = t_interval(math.log(r["new_median_s"]), r.pop("_logs"), level, r.pop("_own"))
        r["change_low"], r["change_high"] = math.exp(low) - 1, math.exp(high) - 1
        r["level"] = 1 - level
        r["verdict"] = verdict(r["change"], r["change_low"], r["change_high"], min_change)
    return rows


def summary(rows):
    """The check's last line: how many rows it judged, how they came out, and
    how many it left out, and why."""
    judged = [r for r in rows if r["verdict"] is not None]
    counts = {}
    for r in judged:
        counts[r["verdict"]] = counts.get(r["verdict"], 0) + 1
    said = ", ".join(f"{n} {word}" for word, n in counts.items())
    text = f"judged {len(judged)} of {len(rows)} row(s)" + (f": {said}" if said else "")
    left = [r for r in rows if r["verdict"] is None]
    if left:
        reasons = {}
        for r in left:
            for reason in r["left_out"].split("; "):
                reason = "too few usable past results" if "past result(s)" in reason else reason
                reasons[reason] = reasons.get(reason, 0) + 1
        text += (f"; left out {len(left)} (" +
                 ", ".join(f"{reason}: {n}" for reason, n in reasons.items()) + ")")
    return text


def machine_notes(new_document, past):
    """What the load and steal time were, new and past: the spread they cause is
    weighed, so they are noted, not held against a row."""
    def load(document):
        loads = document.get("load_15min") or {}
        values = [v for v in (loads.get("before"), loads.get("after"))
                  if isinstance(v, (int, float))]
        return max(values) if values else None
    notes = []
    new_load = load(new_document)
    past_loads = [v for v in (load(d) for d in past) if v is not None]
    if new_load is not None and past_loads:
        notes.append(f"note: the new sweep ran at a 15-minute load of {new_load:.2f}, the past "
                     f"ones at {min(past_loads):.2f} to {max(past_loads):.2f}")
    steal = (new_document.get("context") or {}).get("steal")
    if isinstance(steal, (int, float)) and steal > 0:
        notes.append(f"note: the hypervisor took {steal:.0%} of the processors' time during the "
                     "new sweep (steal)")
    return notes


def fingerprint_text(fields):
    mode = f" ({fields['mode']})" if fields["mode"] not in (None, "strong") else ""

    def text(value):
        return "-" if value is None else str(value)
    return (f"host {text(fields['host'])}, {text(fields['processor'])}, "
            f"{fields['program']} {text(fields['release'])}, {text(fields['compiler'])}, "
            f"{text(fields['runtime'])}, {fields['sweep']} sweep{mode}, {fields['steps']} steps")


# -- where a series changed ---------------------------------------------------------
#
# A series is one row's medians over the results of one fingerprint, by date,
# on their logarithms. Its changes are found by circular binary segmentation
# on ranks: of every stretch of the series, with MIN_SEGMENT results in it
# and in each piece before and after, the one whose ranks differ most from
# the rest's (the rank-sum statistic, standardized) is taken; where a
# permutation test says so (the same best statistic over the series
# shuffled) its ends are changes, each kept where the change across it is at
# least --min-change and the rank-sum test's interval of it leaves out zero.
# A stretch that reaches an end of the series is a single step; one inside
# it, a step and its return. Each piece is then searched again. Ranks, not
# means: a single spike moves the statistic by one rank at most.

MIN_SEGMENT = 3
PERMUTATIONS = 499
# Where results differ in these, a change may be theirs: the build, the
# machine, the environment, the launcher. Not the date, the load or a job's
# number, which always differ.
CONTEXT_FIELDS = ("kernel", "governor", "host", "processor.", "program.", "mpi_library",
                  "launcher", "dynamic", "fixed_teams", "environment.", "settings.")


def ranks(values):
    """The values' ranks, from 1, ties given the mean of theirs."""
    order = sorted(range(len(values)), key=lambda k: values[k])
    found = [0.0] * len(values)
    k = 0
    while k < len(order):
        j = k
        while j + 1 < len(order) and values[order[j + 1]] == values[order[k]]:
            j += 1
        for position in range(k, j + 1):
            found[order[position]] = (k + j) / 2 + 1
        k = j + 1
    return found


def stretches(n):
    """The stretches [i, j) a series of n may be cut into: MIN_SEGMENT or more
    inside, and each piece outside empty or MIN_SEGMENT or more."""
    m = MIN_SEGMENT
    return [(i, j) for i in range(0, n - m + 1) if i == 0 or i >= m
            for j in range(i + m, n + 1) if (j == n or n - j >= m) and (i, j) != (0, n)]


def best_stretch(ranked, cuts):
    """Of cuts, the stretch whose ranks differ most from the rest's, and
    that score."""
    n = len(ranked)
    prefix = [0.0]
    for r in ranked:
        prefix.append(prefix[-1] + r)
    best, score = None, 0.0
    for i, j in cuts:
        inside = j - i
        u = prefix[j] - prefix[i] - inside * (inside + 1) / 2
        z = abs(u - inside * (n - inside) / 2) / math.sqrt(inside * (n - inside) * (n + 1) / 12)
        if z > score:
            best, score = (i, j), z
    return best, score


def permutation_p(ranked, cuts, score, draw):
    """How often the series shuffled had a stretch at least as far apart."""
    shuffled, beaten = list(ranked), 0
    for _ in range(PERMUTATIONS):
        draw.shuffle(shuffled)
        beaten += best_stretch(shuffled, cuts)[1] >= score - 1e-12
    return (beaten + 1) / (PERMUTATIONS + 1)


def change_across(logs, before, after, alpha, min_change):
    """The change from the values of before to those of after (index ranges)
    where it counts: its size and the rank-sum test's interval; else None."""
    shift, interval, _ = stats.rank_sum(logs[before[0]:before[1]], logs[after[0]:after[1]],
                                        alpha)
    if interval is None or not (interval[0] > 0 or interval[1] < 0):
        return None
    if abs(math.exp(shift) - 1) < min_change:
        return None
    return {"change": math.exp(shift) - 1, "change_low": math.exp(interval[0]) - 1,
            "change_high": math.exp(interval[1]) - 1}


def refined(logs, pieces):
    """The pieces with each cut between two of them moved to where a single
    step over those two fits best: the stretch found whole may take in a
    value next to it that is nearer its own."""
    pieces = list(pieces)
    for k in range(len(pieces) - 1):
        (start, _), (_, end) = pieces[k], pieces[k + 1]
        ranked = ranks(logs[start:end])
        cuts = [(0, j) for j in range(MIN_SEGMENT, end - start - MIN_SEGMENT + 1)]
        if not cuts:
            continue
        (_, cut), _ = best_stretch(ranked, cuts)
        pieces[k], pieces[k + 1] = (start, start + cut), (start + cut, end)
    return pieces


def change_points(logs, alpha, min_change, seed=0):
    """The changes of a series of log medians: [{"at", "change", "change_low",
    "change_high", "p_value"}], "at" the index of the first value after it,
    in order."""
    draw = random.Random(seed)
    found, segments = [], [(0, len(logs))]
    while segments:
        start, end = segments.pop()
        cuts = stretches(end - start)
        if not cuts:
            continue
        ranked = ranks(logs[start:end])
        (i, j), score = best_stretch(ranked, cuts)
        p = permutation_p(ranked, cuts, score, draw)
        if p > alpha:
            continue
        pieces = [(start, start + i), (start + i, start + j), (start + j, end)]
        pieces = refined(logs, [piece for piece in pieces if piece[1] > piece[0]])
        kept = False
        for before, after in zip(pieces, pieces[1:]):
            change = change_across(logs, before, after, alpha, min_change)
            if change is not None:
                found.append({"at": after[0], **change, "p_value": p})
                kept = True
        if kept:
            segments += pieces
    return sorted(found, key=lambda c: c["at"])


def tracked(context, document):
    """The context fields a change may be theirs, flattened."""
    from .compare import flatten
    flat = flatten(context or {})
    flat.update(flatten({"settings": {k: document[k] for k in ("pin", "capacity", "repeat")
                                      if k in document}}))
    return {k: v for k, v in flat.items() if k.startswith(CONTEXT_FIELDS)}


def context_changes(before, after):
    """What differs between two results' contexts, of the fields tracked:
    {field: [before, after]}."""
    a = tracked(before.get("context"), before)
    b = tracked(after.get("context"), after)
    return {field: [a.get(field), b.get(field)] for field in sorted(set(a) | set(b))
            if a.get(field) != b.get(field)}


def series_changes(results, sweep, alpha, min_change, keys=None):
    """Each row's series over results ((record, document) by date), or of the
    rows of keys: its key, how many results have it, and its changes, each
    with the first result after it and the context that changed with it."""
    if keys is None:
        keys = []
        for _, document in results:
            for row in document.get("results", []):
                key = row.get(KEYS[sweep])
                if key not in keys:
                    keys.append(key)
    found = []
    for key in keys:
        points = [(record, document, row) for record, document in results
                  if (row := find_row(document, sweep, key)) is not None and row.get("times")
                  and not unjudged(row, sweep, document) and statistics.median(row["times"]) > 0]
        logs = [math.log(statistics.median(row["times"])) for _, _, row in points]
        changes = change_points(logs, alpha, min_change)
        edges = [0] + [c["at"] for c in changes] + [len(points)]
        for k, change in enumerate(changes):
            record, document, _ = points[change["at"]]
            context = context_changes(points[change["at"] - 1][1], document)
            context.update(machine_change([d for _, d, _ in points[edges[k]:edges[k + 1]]],
                                          [d for _, d, _ in points[edges[k + 1]:edges[k + 2]]]))
            change.update(key=key, date=record["date"], version=record["version"],
                          context=context)
        found.append({"key": key, "results": len(points), "changes": changes})
    return found


def machine_change(before, after):
    """What the machine did over the results on either side of a change, where
    it moved: the medians of each side's 1-minute load averages before their
    sweeps (by a processor or more), and of their steal time (by 5 points or
    more), {"load": [before, after], "steal": [before, after]}. Other work,
    and the host's, are a context too."""
    def median_of(documents, read):
        values = [v for d in documents if isinstance(v := read(d.get("context") or {}),
                                                     (int, float))]
        return statistics.median(values) if values else None

    def first_load(context):
        loads = (context.get("load_average") or {}).get("before")
        return loads[0] if isinstance(loads, list) and loads else None
    found = {}
    for name, read, least, digits in (("load", first_load, 1.0, 2),
                                      ("steal", lambda c: c.get("steal"), 0.05, 3)):
        a, b = median_of(before, read), median_of(after, read)
        if a is not None and b is not None and abs(b - a) >= least:
            found[name] = [round(a, digits), round(b, digits)]
    return found
