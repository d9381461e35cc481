"""The history's check: a new result's rows against the machine's own past.

A row's past is the medians of that row in the last results of the new
one's fingerprint (host, processor, program release, compiler, OpenMP
runtime, sweep, steps and mode). The new median is tested against them: a
two-sided t test of one new value against a sample (a prediction interval),
on the logarithms of the medians, since a sweep's runs vary less among
themselves than sweeps do from one to the next. Its verdict is compare's.
"""

import math
import statistics

from . import stats
from .doubts import row_doubts
from .result import KEYS, find_row
from .verdict import verdict

# Fewer past results than this, and the spread of the past cannot be told.
FEWEST_PAST = 3


def t_p_value(value, sample):
    """Two-sided: how likely a new draw lies as far from the sample's mean as
    value does, by Student's t with len(sample) - 1 degrees of freedom."""
    n = len(sample)
    mean, spread = statistics.fmean(sample), statistics.stdev(sample)
    if spread == 0:
        return 1.0 if value == mean else 0.0
    score = (value - mean) / (spread * math.sqrt(1 + 1 / n))
    return 2 * stats.t_sf(abs(score), n - 1)


def t_interval(value, sample, alpha):
    """The interval of value less the sample's mean that the same test keeps
    at 1 - alpha: it leaves out 0 exactly where t_p_value is below alpha."""
    n = len(sample)
    mean, spread = statistics.fmean(sample), statistics.stdev(sample)
    half = stats.t_quantile(1 - alpha / 2, n - 1) * spread * math.sqrt(1 + 1 / n)
    return value - mean - half, value - mean + half


def checked_rows(sweep, new_document, past, alpha, min_change):
    """Each row of the new result: its median, the past's, the change, its
    p-value and verdict, or why it was left out."""
    rows = []
    for key, row in ((r.get(KEYS[sweep]), r) for r in new_document["results"]):
        entry = {"key": key, "new_median_s": statistics.median(row["times"]), "past_used": 0,
                 "past_median_s": None, "change": None, "change_low": None,
                 "change_high": None, "level": None, "p_value": None, "verdict": None,
                 "left_out": None}
        rows.append(entry)
        doubt = row_doubts(row, sweep, new_document)
        if doubt:
            entry["left_out"] = "; ".join(doubt)
            continue
        medians = []
        for document in past:
            old = find_row(document, sweep, key)
            if old is not None and old.get("times") and not row_doubts(old, sweep, document):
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
        entry["p_value"] = t_p_value(math.log(entry["new_median_s"]), logs)
        entry["_logs"] = logs
    # The rows share alpha, by Holm's method over them.
    judged = [r for r in rows if r["p_value"] is not None]
    for r, level in zip(judged, stats.holm_levels([r["p_value"] for r in judged], alpha)):
        low, high = t_interval(math.log(r["new_median_s"]), r.pop("_logs"), level)
        r["change_low"], r["change_high"] = math.exp(low) - 1, math.exp(high) - 1
        r["level"] = 1 - level
        r["verdict"] = verdict(r["change"], r["change_low"], r["change_high"], min_change)
    return rows


def fingerprint_text(fields):
    mode = f" ({fields['mode']})" if fields["mode"] not in (None, "strong") else ""

    def text(value):
        return "-" if value is None else str(value)
    return (f"host {text(fields['host'])}, {text(fields['processor'])}, "
            f"{fields['program']} {text(fields['release'])}, {text(fields['compiler'])}, "
            f"{text(fields['runtime'])}, {fields['sweep']} sweep{mode}, {fields['steps']} steps")
