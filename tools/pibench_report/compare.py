"""scaling-report compare BASE.json NEW.json: two results of the same sweep, row by row.

Rows are matched by threads, ranks or layout. For each matched row it gives
both medians, the relative change of the median, and a two-sided Mann-Whitney
U test on the run times, whose verdict is faster, slower or no significant
change at --alpha. Rows whose team ran short on either side are marked and
left out of the verdicts and of the geometric mean that closes the table. A
header lists every field in which the two results' contexts differ. It prints
the table and writes compare.csv, compare.json and, with gnuplot,
compare.png into --out.

tools/scaling-report compare runs it, as does python3 -m pibench_report.compare
with tools/ on the path.
"""

import argparse
import contextlib
import csv
import io
import json
import math
import random
import statistics
import subprocess
import sys
import uuid
from pathlib import Path

from .outputs import make_folder, writable
from .plots import gnuplot_text, run_gnuplot
from .sweeps import BRIEF_DOUBT, BUSY_LOAD, OUTLIER_SCORE, PLACEMENT_DOUBT, STOLEN_SHARE

PROG = "scaling-report compare"
SWEEPS = ("threads", "ranks", "layouts")
# The row field that names a row in each kind of sweep.
KEYS = {"threads": "threads", "ranks": "ranks", "layouts": "layout"}
# Below this many runs a side, the U test's p-value is not to be trusted.
FEWEST_RUNS = 9
# Run settings kept beside the context: files without a context still have them.
SETTINGS = ("repeat", "launcher", "capacity", "pin", "processors_per_host")
SHORT_MARK = "*"
# The verdicts, in the words every report of a change uses.
SLOWER, FASTER, NO_CHANGE, INCONCLUSIVE = ("slower", "faster", "no significant change",
                                           "inconclusive")
# The least change, as a fraction, that a verdict names: below it a change
# is within what a busy machine's runs drift by, however small its p-value.
MIN_CHANGE = 0.05
# Where Debian's python3-scipy is found.
DEBIAN_PYTHON = "/usr/bin/python3"


class Refused(Exception):
    """A reason, in one line, why the two files cannot be compared."""


def load(path, side):
    """The result in path, checked enough that nothing later trips on it."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as error:
        raise Refused(f"cannot read {side} {path}: {error.strerror or error}")
    except UnicodeDecodeError:
        raise Refused(f"{side} {path} is not a result JSON: it is not text")
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        # A string left open runs to the end of the text too.
        cut = error.pos >= len(text.rstrip()) or error.msg.startswith("Unterminated string")
        what = "truncated" if cut else "not valid JSON"
        raise Refused(f"{side} {path} is not a result JSON: {what} "
                      f"(line {error.lineno}, column {error.colno})")
    foreign = f"{side} {path} is not a scaling-report result"
    if not isinstance(document, dict) or not isinstance(document.get("results"), list):
        raise Refused(f"{foreign}: it has no list of results")
    steps = document.get("steps")
    if not isinstance(steps, int) or isinstance(steps, bool) or steps < 0:
        raise Refused(f"{foreign}: it has no step count")
    rows = document["results"]
    if not rows or not all(isinstance(r, dict) for r in rows):
        raise Refused(f"{foreign}: its results are not rows")
    sweep = document.get("sweep")
    if sweep is None:
        # Older files say nothing of their sweep: their rows do.
        sweep = ("layouts" if "layout" in rows[0] else "ranks" if "ranks" in rows[0]
                 else "threads")
    if sweep not in SWEEPS:
        raise Refused(f"{foreign}: it names an unknown sweep {sweep!r}")
    # Results from before weak sweeps say no mode: they are strong.
    mode = document.get("mode", "strong")
    if mode not in ("strong", "weak"):
        raise Refused(f"{foreign}: it names an unknown mode {mode!r}")
    context = document.get("context")
    if context is not None and not isinstance(context, dict):
        raise Refused(f"{foreign}: its context is not an object")
    key_name = KEYS[sweep]
    by_key = {}
    for number, row in enumerate(rows, 1):
        key = row.get(key_name)
        good_key = (isinstance(key, str) and key) if sweep == "layouts" else (
            isinstance(key, int) and not isinstance(key, bool))
        if not good_key:
            raise Refused(f"{foreign}: row {number} of its {sweep} sweep has no {key_name}")
        times = row.get("times")
        if (not isinstance(times, list) or not times
                or not all(isinstance(t, (int, float)) and not isinstance(t, bool)
                           and math.isfinite(t) and t >= 0 for t in times)):
            raise Refused(f"{foreign}: row {key_name} {key} has no run times")
        if key in by_key:
            raise Refused(f"{foreign}: two rows for {key_name} {key}")
        doubts = row.get("doubts")
        by_key[key] = {"key": key, "times": [float(t) for t in times],
                       "median": statistics.median(times), "short": short(row),
                       "doubts": [d for d in doubts if isinstance(d, str)]
                       if isinstance(doubts, list) else []}
    warnings = document.get("warnings")
    pairing = document.get("interleaved")
    return {"path": str(path), "sweep": sweep, "mode": mode, "steps": steps, "context": context,
            "settings": settings(document, sweep), "rows": by_key,
            "warnings": [w for w in warnings if isinstance(w, str)]
            if isinstance(warnings, list) else [],
            "interleaved": pairing if isinstance(pairing, dict) else None}


def is_count(value):
    return isinstance(value, int) and not isinstance(value, bool)


def short(row):
    """Whether the row's team, or any rank's, was smaller than asked: as
    recorded, or else from the teams beside the threads asked."""
    if isinstance(row.get("short"), bool):
        return row["short"]
    threads = row.get("threads")
    if not is_count(threads):
        return False
    teams = row.get("teams") if "teams" in row else [row.get("team")]
    if not isinstance(teams, list):
        return False
    return any(is_count(t) and t < threads for t in teams)


def settings(document, sweep):
    """The run settings outside the context, flattened like it."""
    found = {name: document[name] for name in SETTINGS if name in document}
    if sweep == "ranks":
        per_rank = {r.get("threads") for r in document["results"] if is_count(r.get("threads"))}
        if len(per_rank) == 1:
            found["threads_per_rank"] = per_rank.pop()
    return found


def flatten(value, prefix=""):
    """Nested objects as dotted names: program.compiler, slurm.SLURM_JOB_ID.
    An empty object adds no field: slurm {} and slurm {"SLURM_JOB_ID": ...}
    differ in slurm.SLURM_JOB_ID alone."""
    if isinstance(value, dict):
        flat = {}
        for name, inner in value.items():
            flat.update(flatten(inner, f"{prefix}{name}."))
        return flat
    return {prefix[:-1]: value}


def differences(base, new):
    """Every field, of the contexts and of the run settings, that differs:
    [{"field", "base", "new"}], a field missing on one side given as None.
    Where either context is unknown only the run settings are compared."""
    fields_base, fields_new = dict(base["settings"]), dict(new["settings"])
    if base["context"] is not None and new["context"] is not None:
        fields_base.update(flatten(base["context"]))
        fields_new.update(flatten(new["context"]))
    found = []
    for field in sorted(set(fields_base) | set(fields_new)):
        a, b = fields_base.get(field), fields_new.get(field)
        if a != b:
            found.append({"field": field, "base": a, "new": b})
    return found


def verdict(change, p_value, alpha, min_change=MIN_CHANGE, doubts=()):
    """A row's verdict: INCONCLUSIVE where there are doubts (reasons the runs
    cannot tell), SLOWER or FASTER where p_value < alpha and the change (new
    over base, less 1) is at least min_change either way, else NO_CHANGE."""
    if doubts:
        return INCONCLUSIVE
    if (change is None or p_value is None or not p_value < alpha
            or abs(change) < min_change):
        return NO_CHANGE
    return SLOWER if change > 0 else FASTER


def crosses(row_verdict, change, fail_above):
    """Whether a row fails --fail-above (percent, or None): slower by more."""
    return (fail_above is not None and row_verdict == SLOWER
            and (change is None or change * 100 > fail_above))


def crossing_line(name, change, p_value, fail_above):
    """The line that says why --fail-above failed: the row, its change, its p-value."""
    size = "by an unknown change" if change is None else f"by {change:+.1%}"
    p = "-" if p_value is None else f"{p_value:.3g}"
    return f"{name}: slower {size} (p = {p}), past --fail-above {fail_above:g}%"


def paired(base, new):
    """Whether two results are the two sides of one interleaved run, whose
    runs pair up one by one."""
    a, b = base["interleaved"], new["interleaved"]
    return (a is not None and b is not None and a.get("id") is not None
            and a.get("id") == b.get("id") and {a.get("side"), b.get("side")} == {"base", "new"})


def median_interval(values, binom):
    """A distribution-free 95% confidence interval of the median of values,
    from their order statistics (the sign test's), or None below 6 values."""
    ordered = sorted(values)
    n = len(ordered)
    # The most values left off each end while at least 95% cover the median.
    k = 0
    while k + 1 < n and binom.cdf(k, n, 0.5) <= 0.025:
        k += 1
    if k == 0:
        return None
    return ordered[k - 1], ordered[n - k]


def shift_interval(a, b):
    """The Mann-Whitney test's 95% confidence interval of the shift from a to
    b (Hodges and Lehmann's): order statistics of every difference b_j - a_i,
    by the normal approximation; None where the samples are too small."""
    diffs = sorted(y - x for x in a for y in b)
    n, m = len(a), len(b)
    k = math.floor(n * m / 2 - 1.959964 * math.sqrt(n * m * (n + m + 1) / 12))
    if k < 1:
        return None
    return diffs[k - 1], diffs[n * m - k]


def spread(times):
    """The interquartile range over the median: how far a side's runs spread."""
    if len(times) < 2 or statistics.median(times) <= 0:
        return 0.0
    q1, _, q3 = statistics.quantiles(times, n=4, method="inclusive")
    return (q3 - q1) / statistics.median(times)


def sweep_doubts(side, name):
    """What made every row of a side's sweep doubtful: its load or its steal time."""
    context = side["context"] or {}
    found = []
    loads = context.get("load_average") if isinstance(context.get("load_average"), dict) else {}
    busy = [f"{values[2]:.2f} {when}" for when in ("before", "after")
            if isinstance(values := loads.get(when), list) and len(values) == 3
            and isinstance(values[2], (int, float)) and values[2] >= BUSY_LOAD]
    if busy:
        found.append(f"{name} ran at a 15-minute load of {' and '.join(busy)}")
    steal = context.get("steal")
    if isinstance(steal, (int, float)) and steal >= STOLEN_SHARE:
        found.append(f"{name} lost {steal:.0%} of its processors' time to steal")
    return found


def running_load(side):
    """The load a side ran at: the 1-minute load averages before and after its
    sweep, averaged; None where its context does not say."""
    context = side["context"] or {}
    loads = context.get("load_average")
    if not isinstance(loads, dict):
        return None
    ones = [values[0] for values in (loads.get("before"), loads.get("after"))
            if isinstance(values, list) and values and isinstance(values[0], (int, float))]
    return statistics.fmean(ones) if len(ones) == 2 else None


# The least median absolute deviation of the pairs' log ratios: where the
# pairs agree to the percent, a pair 15% off is an outlier, as for the sweeps' runs.
LOG_MAD_FLOOR = 0.01


def outlying_pairs(a, b):
    """The pairs (base, new) whose log ratio has a modified Z-score above the
    sweeps' OUTLIER_SCORE among the row's pairs."""
    if len(a) < 3 or min(a + b) <= 0:
        return []
    logs = [math.log(y / x) for x, y in zip(a, b)]
    middle = statistics.median(logs)
    mad = max(statistics.median([abs(d - middle) for d in logs]), LOG_MAD_FLOOR)
    return [(x, y) for x, y, d in zip(a, b, logs)
            if 0.6745 * abs(d - middle) / mad > OUTLIER_SCORE]


def pair_statistics(a, b, wilcoxon, binom):
    """Interleaved runs: the median of the pairs' ratios, its 95% confidence
    interval, and the Wilcoxon signed-rank test's p-value on their logarithms."""
    if min(a + b) <= 0:
        return None, None, None
    logs = [math.log(y / x) for x, y in zip(a, b)]
    change = math.exp(statistics.median(logs)) - 1.0
    interval = median_interval(logs, binom)
    if not any(logs):
        p = 1.0
    else:
        p = float(wilcoxon(logs, alternative="two-sided").pvalue)
    interval = None if interval is None else tuple(math.exp(x) - 1.0 for x in interval)
    return change, interval, p if math.isfinite(p) else None


def separate_statistics(a, b, mannwhitneyu):
    """Two separate results: the change of the median, the 95% confidence
    interval of the shift of the logarithms, and the U test's p-value."""
    median_a, median_b = statistics.median(a), statistics.median(b)
    change = median_b / median_a - 1.0 if median_a > 0 else None
    interval = None
    if min(a + b) > 0:
        shift = shift_interval([math.log(t) for t in a], [math.log(t) for t in b])
        interval = None if shift is None else tuple(math.exp(x) - 1.0 for x in shift)
    p = float(mannwhitneyu(a, b, alternative="two-sided").pvalue)
    return change, interval, p if math.isfinite(p) else None


def compared_rows(base, new, alpha, stats, min_change=MIN_CHANGE):
    """The matched rows, in the base's order: medians, change and its interval,
    p-value, verdict, and the reasons a row is inconclusive."""
    pairs = paired(base, new)
    whole = [] if pairs else sweep_doubts(base, "base") + sweep_doubts(new, "new")
    loads = (running_load(base), running_load(new))
    if not pairs and None not in loads and abs(loads[0] - loads[1]) > 1.0:
        whole.append(f"the loads differed by more than one processor: base {loads[0]:.2f}, "
                     f"new {loads[1]:.2f} (1-minute load averages, before and after)")
    rows = []
    for key, a in base["rows"].items():
        b = new["rows"].get(key)
        if b is None:
            continue
        row = {"key": key, "base_median_s": a["median"], "new_median_s": b["median"],
               "base_runs": len(a["times"]), "new_runs": len(b["times"]),
               "base_short": a["short"], "new_short": b["short"],
               "change": None, "change_low": None, "change_high": None, "p_value": None,
               "verdict": None, "test": None, "reasons": [],
               "base_times": a["times"], "new_times": b["times"]}
        if not (a["short"] or b["short"]):
            if pairs and len(a["times"]) == len(b["times"]):
                row["test"] = "wilcoxon"
                change, interval, p = pair_statistics(a["times"], b["times"], stats["wilcoxon"],
                                                      stats["binom"])
            else:
                row["test"] = "mannwhitneyu"
                change, interval, p = separate_statistics(a["times"], b["times"],
                                                          stats["mannwhitneyu"])
            row["change"], row["p_value"] = change, p
            if interval is not None:
                row["change_low"], row["change_high"] = interval
            # Interleaved, the other work a side's sweep warned of fell on both
            # runs of a pair: what is left is the pairs disagreeing, and what
            # pairing cannot mend.
            kept = (lambda d: d.startswith((BRIEF_DOUBT, PLACEMENT_DOUBT))) if pairs else (
                lambda d: True)
            reasons = [f"{name} warned: {d}" for name, side in (("base", a), ("new", b))
                       for d in side["doubts"] if kept(d)] + whole
            if row["test"] == "wilcoxon":
                odd = outlying_pairs(a["times"], b["times"])
                if odd:
                    reasons.append(f"the pairs disagree: {len(odd)} of {len(a['times'])} "
                                   f"pairs' ratios are outliers (" +
                                   ", ".join(f"{y:.3f} s against {x:.3f} s" for x, y in odd) +
                                   f") around a median ratio of {1 + change:.3f}")
            if row["test"] == "mannwhitneyu" and change is not None:
                # The runs tell a change only where it stands out of their spread.
                least = max(abs(change), min_change)
                for name, times in (("base", a["times"]), ("new", b["times"])):
                    if spread(times) > least:
                        size = (f"the change of {change:+.1%}" if abs(change) >= min_change
                                else f"--min-change {min_change * 100:g}%")
                        reasons.append(f"{name}'s runs spread by {spread(times):.1%} "
                                       f"(interquartile range over the median), more than "
                                       f"{size}")
            row["reasons"] = reasons
            row["verdict"] = verdict(change, p, alpha, min_change, reasons)
        rows.append(row)
    return rows


def geometric_mean(rows):
    """Over the full-team rows: the geometric means of both sides' medians,
    whose ratio is the geometric mean of the rows' ratios; None if none."""
    used = [r for r in rows if r["verdict"] not in (None, INCONCLUSIVE)
            and r["base_median_s"] > 0 and r["new_median_s"] > 0]
    if not used:
        return None
    base = math.exp(statistics.fmean(math.log(r["base_median_s"]) for r in used))
    new = math.exp(statistics.fmean(math.log(r["new_median_s"]) for r in used))
    return {"rows": len(used), "base_s": base, "new_s": new, "ratio": new / base,
            "change": new / base - 1.0}


def value_text(value):
    if value is None:
        return "(none)"
    return value if isinstance(value, str) else json.dumps(value)


def side_text(side, name):
    context = side["context"]
    if context is None:
        where = "context: unknown"
    else:
        facts = [str(context[k]) for k in ("date", "host") if context.get(k) is not None]
        where = "context: " + (", ".join(facts) or "recorded")
    return f"{name}: {side['path']} ({side['sweep']} sweep, {side['steps']} steps; {where})"


def key_text(sweep, key):
    return str(key) if sweep != "layouts" else key


def number(value, spec):
    return "-" if value is None else format(value, spec)


def interval_text(row):
    if row["change_low"] is None:
        return "-"
    return f"{row['change_low']:+.1%}..{row['change_high']:+.1%}"


def test_text(base, new):
    if paired(base, new):
        pairing = base["interleaved"]
        how = ("random order, seed " + str(pairing.get("seed"))
               if pairing.get("order") == "random" else "alternating order")
        return (f"interleaved runs ({how}): each row's change is the median of its pairs' "
                "ratios, its p-value the Wilcoxon signed-rank test's on their logarithms")
    return ("separate results: each row's change is that of the median, its p-value the "
            "Mann-Whitney U test's on the run times")


def print_report(out, base, new, diffs, rows, mean, only, warnings, sweep):
    out.write(side_text(base, "base") + "\n")
    out.write(side_text(new, "new ") + "\n")
    out.write(test_text(base, new) + "\n")
    unknown = [name for name, side in (("base", base), ("new", new)) if side["context"] is None]
    if diffs:
        out.write("differs:\n")
        width = max(len(d["field"]) for d in diffs)
        for d in diffs:
            out.write(f"  {d['field']:<{width}}  {value_text(d['base'])}  ->  "
                      f"{value_text(d['new'])}\n")
    if unknown:
        out.write(f"contexts not compared: unknown for {' and '.join(unknown)}\n")
    elif not diffs:
        out.write("differs: nothing in the contexts\n")
    out.write("\n")
    title = KEYS[sweep]
    texts = []
    for r in rows:
        marks = (SHORT_MARK if r["base_short"] else "", SHORT_MARK if r["new_short"] else "")
        texts.append((key_text(sweep, r["key"]), f"{r['base_median_s']:.3f}{marks[0]}",
                      f"{r['new_median_s']:.3f}{marks[1]}",
                      "-" if r["change"] is None else f"{r['change']:+.1%}",
                      interval_text(r), number(r["p_value"], ".3g"),
                      r["verdict"] or "left out: short team"))
    if mean is not None:
        texts.append(("geomean", f"{mean['base_s']:.3f}", f"{mean['new_s']:.3f}",
                      f"{mean['change']:+.1%}", "", "", f"over {mean['rows']} row(s)"))
    else:
        left = ("no full-team row" if all(r["base_short"] or r["new_short"] for r in rows)
                else "no row with a verdict")
        texts.append(("geomean", "-", "-", "-", "", "", left))
    heads = (title, "base median s", "new median s", "change", "95% CI", "p-value", "verdict")
    widths = [max(len(h), *(len(t[k]) for t in texts)) for k, h in enumerate(heads)]
    line = "  ".join(f"{{:>{w}}}" for w in widths[:-1]) + "  {}\n"
    out.write(line.format(*heads))
    for t in texts:
        out.write(line.format(*t).rstrip() + "\n")
    if any(r["base_short"] or r["new_short"] for r in rows):
        out.write(f"{SHORT_MARK} fewer threads ran than asked (in at least one rank): the row "
                  "is left out of the verdicts and the geometric mean\n")
    for r in rows:
        if r["verdict"] == INCONCLUSIVE:
            out.write(f"inconclusive at {title} {key_text(sweep, r['key'])}: "
                      f"{'; '.join(r['reasons'])}\n")
    if any(r["verdict"] == INCONCLUSIVE for r in rows):
        out.write("inconclusive rows are left out of the geometric mean and of --fail-above\n")
    for side, keys in only:
        out.write(f"only in {side}: {title} {', '.join(key_text(sweep, k) for k in keys)}\n")
    for name, side in (("base", base), ("new", new)):
        for warning in side["warnings"]:
            out.write(f"{name} warned: {warning}\n")
    for warning in warnings:
        out.write(f"warning: {warning}\n")


def csv_value(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "yes" if value else "no"
    return f"{value:.6g}" if isinstance(value, float) else str(value)


CSV_COLUMNS = ["base_median_s", "new_median_s", "change", "change_low", "change_high",
               "p_value", "verdict", "base_runs", "new_runs", "base_short", "new_short", "test"]


def write_csv(path, sweep, rows, mean):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow([KEYS[sweep]] + CSV_COLUMNS)
        for r in rows:
            writer.writerow([r["key"]] + [csv_value(r[c]) for c in CSV_COLUMNS])
        if mean is not None:
            writer.writerow(["geomean", csv_value(mean["base_s"]), csv_value(mean["new_s"]),
                             csv_value(mean["change"])] + [""] * (len(CSV_COLUMNS) - 3))


def write_json(path, base, new, diffs, rows, mean, only, warnings, sweep, alpha, min_change):
    def side(s):
        return {"path": s["path"], "context": s["context"], "settings": s["settings"],
                "warnings": s["warnings"], "interleaved": s["interleaved"]}
    document = {
        "sweep": sweep, "steps": base["steps"], "alpha": alpha, "min_change": min_change,
        "paired": paired(base, new),
        "base": side(base), "new": side(new),
        "contexts_known": base["context"] is not None and new["context"] is not None,
        "differences": diffs,
        "rows": [{KEYS[sweep]: r["key"], **{c: r[c] for c in CSV_COLUMNS},
                  "reasons": r["reasons"], "base_times": r["base_times"],
                  "new_times": r["new_times"]} for r in rows],
        "geomean": mean,
        "only_in_base": only.get("base", []), "only_in_new": only.get("new", []),
        "warnings": warnings,
    }
    with open(path, "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")


def plot(path, base, new, rows, sweep):
    """Both sides' medians, min to max, over the row key; short rows ringed."""
    numeric = sweep != "layouts"
    lines = []
    for index, r in enumerate(rows):
        x = r["key"] if numeric else index
        label = gnuplot_text(key_text(sweep, r["key"]))
        lines.append(f"{x} {label} {r['base_median_s']} {min(r['base_times'])} "
                     f"{max(r['base_times'])} {r['new_median_s']} {min(r['new_times'])} "
                     f"{max(r['new_times'])} {int(r['base_short'])} {int(r['new_short'])}")
    xtics = "" if numeric else ":xtic(2)"
    x_label = {"threads": "threads asked", "ranks": "ranks", "layouts": "ranks x threads"}[sweep]
    if numeric:
        top = max(r["key"] for r in rows)
        xrange = f"set xrange [0:{top + max(1, top // 16)}]"
    else:
        xrange = f"set xrange [-0.6:{len(rows) - 0.4}]"
    title = (f"pibench {base['steps']} steps, {sweep} sweep: median run time\n"
             f"base {base['path']} against new {new['path']}")
    return run_gnuplot(f"""
set terminal pngcairo size 860,600 noenhanced
set output {gnuplot_text(str(path))}
set title {gnuplot_text(title)}
set xlabel '{x_label}'
set ylabel 'median seconds (bars: min to max)'
set key top right
set grid
{xrange}
set yrange [0:*]
$rows << EOD
{chr(10).join(lines)}
EOD
plot $rows using 1:3:4:5{xtics} with yerrorlines pointtype 7 lc rgb '#4a7ebb' \\
        title 'base', \\
     $rows using 1:6:7:8 with yerrorlines pointtype 5 lc rgb '#d9534f' \\
        title 'new', \\
     $rows using 1:(column(9) > 0 ? column(3) : NaN) with points pointtype 6 \\
        pointsize 2.5 lc rgb 'black' title 'fewer threads ran than asked: left out', \\
     $rows using 1:(column(10) > 0 ? column(6) : NaN) with points pointtype 6 \\
        pointsize 2.5 lc rgb 'black' notitle
""")


def statistics_functions():
    """scipy's tests, or None where it cannot be imported."""
    try:
        from scipy.stats import binom, mannwhitneyu, wilcoxon
    except ImportError:
        return None
    return {"binom": binom, "mannwhitneyu": mannwhitneyu, "wilcoxon": wilcoxon}


def fraction(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"must lie between 0 and 1: {text!r}")
    return value


def percent(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return value


def fail(text):
    print(f"{PROG}: {text}", file=sys.stderr)
    return 2


def scipy_cure():
    """What to do without scipy. A python3 first on PATH (pyenv's, a virtual
    environment's) may lack it where Debian's has python3-scipy."""
    if sys.executable != DEBIAN_PYTHON:
        try:
            probe = subprocess.run([DEBIAN_PYTHON, "-I", "-c", "import scipy.stats"],
                                   capture_output=True, timeout=60)
            if probe.returncode == 0:
                return f"; {DEBIAN_PYTHON} can: run it with {DEBIAN_PYTHON}"
        except (OSError, subprocess.SubprocessError):
            pass
    return ": install Debian's python3-scipy (apt-get install python3-scipy)"


def common_options(parser):
    """The options of both forms: the verdicts' rules and where they go."""
    parser.add_argument("--alpha", type=fraction, default=0.05,
                        help="the significance level of the test (default: 0.05)")
    parser.add_argument("--fail-above", type=percent, default=None, metavar="PCT",
                        help="exit with status 1, naming each such row, when a row is "
                             "slower by more than PCT percent")
    parser.add_argument("--min-change", type=percent, default=MIN_CHANGE * 100, metavar="PCT",
                        help="the least change, in percent, that is called slower or faster "
                             f"(default: {MIN_CHANGE * 100:g})")
    parser.add_argument("--out", type=Path, default=Path("."),
                        help="folder for compare.csv, compare.json and compare.png, and with "
                             "--run the two sides' results in base/ and new/ (default: .)")


def main(argv):
    if any(word == "--run" or word.startswith("--run=") for word in argv):
        return run_main(argv)
    parser = argparse.ArgumentParser(
        prog=PROG,
        usage=f"{PROG} BASE.json NEW.json [options]\n       {PROG} --run BASE NEW "
              "[sweep options] [options]",
        description="Compare two results of the same sweep row by row: both medians, the "
                    "change and its 95% confidence interval, a two-sided Mann-Whitney U test "
                    "on the run times (a Wilcoxon signed-rank test on the pairs' ratios where "
                    "the two were run interleaved), a verdict, and a geometric mean; and every "
                    "field in which their contexts differ. With --run BASE NEW it runs the two "
                    "programs itself, interleaved, in the sweep its other options describe.")
    parser.add_argument("base", type=Path, metavar="BASE.json", help="the result to compare to")
    parser.add_argument("new", type=Path, metavar="NEW.json", help="the result compared")
    common_options(parser)
    args = parser.parse_args(argv)

    complaint = writable(args.out)
    if complaint:
        return fail(complaint)
    return compare_files(args.base, args.new, args)


def compare_files(base_path, new_path, args):
    """Compares two result files by args' rules; the exit status."""
    stats = statistics_functions()
    if stats is None:
        return fail(f"needs scipy for its tests (Mann-Whitney U, Wilcoxon signed-rank), which "
                    f"{sys.executable} cannot import{scipy_cure()}")

    try:
        base, new = load(base_path, "base"), load(new_path, "new")
        if base["sweep"] != new["sweep"]:
            raise Refused(f"refused: base is a {base['sweep']} sweep and new a {new['sweep']} "
                          "sweep; only results of the same kind of sweep compare")
        if base["mode"] != new["mode"]:
            raise Refused(f"refused: base is a {base['mode']} sweep and new a {new['mode']} "
                          "one: their rows run different steps")
        if base["steps"] != new["steps"]:
            raise Refused(f"refused: base ran {base['steps']} steps and new {new['steps']}; "
                          "only results of the same step count compare")
        sweep = base["sweep"]
        rows = compared_rows(base, new, args.alpha, stats, args.min_change / 100)
        if not rows:
            raise Refused(f"no common rows: base has {KEYS[sweep]} "
                          f"{', '.join(key_text(sweep, k) for k in base['rows'])} and new "
                          f"{', '.join(key_text(sweep, k) for k in new['rows'])}")
    except Refused as error:
        return fail(str(error))

    diffs = differences(base, new)
    mean = geometric_mean(rows)
    only = {}
    for name, this, other in (("base", base, new), ("new", new, base)):
        keys = [k for k in this["rows"] if k not in other["rows"]]
        if keys:
            only[name] = keys
    warnings = []
    fewest = {name: min(r[f"{name}_runs"] for r in rows) for name in ("base", "new")}
    if min(fewest.values()) < FEWEST_RUNS and paired(base, new):
        warnings.append(f"{min(fewest.values())} pair(s) at the fewest: the Wilcoxon signed-rank "
                        f"test needs {FEWEST_RUNS} or more pairs to be trusted (--repeat 9)")
    elif min(fewest.values()) < FEWEST_RUNS:
        warnings.append(f"{fewest['base']} run(s) in base and {fewest['new']} in new at the "
                        f"fewest: the Mann-Whitney U test needs {FEWEST_RUNS} or more runs on "
                        "each side to be trusted (--repeat 9)")
    print_report(sys.stdout, base, new, diffs, rows, mean, list(only.items()), warnings, sweep)
    sys.stdout.flush()

    try:
        make_folder(args.out)
        write_csv(args.out / "compare.csv", sweep, rows, mean)
        write_json(args.out / "compare.json", base, new, diffs, rows, mean, only, warnings,
                   sweep, args.alpha, args.min_change / 100)
    except OSError as error:
        return fail(f"cannot write into --out {args.out}: {error.strerror or error}")
    complaint = plot(args.out / "compare.png", base, new, rows, sweep)
    if complaint:
        print(f"{PROG}: {complaint}", file=sys.stderr)

    crossed = [r for r in rows if crosses(r["verdict"], r["change"], args.fail_above)]
    for r in crossed:
        name = f"{KEYS[sweep]} {key_text(sweep, r['key'])}"
        print(f"{PROG}: {crossing_line(name, r['change'], r['p_value'], args.fail_above)}",
              file=sys.stderr)
    return 1 if crossed else 0


# Options of compare --run that are the comparison's, not the sweep's.
RUN_ORDERS = ("alternate", "random")


def run_main(argv):
    """compare --run BASE NEW [sweep options]: both programs swept at once, each
    row's runs interleaved, the two results written into --out's base/ and
    new/, then compared pair by pair."""
    parser = argparse.ArgumentParser(
        prog=f"{PROG} --run", allow_abbrev=False,
        usage=f"{PROG} --run BASE NEW [sweep options] [--order alternate|random] "
              "[--seed N] [options]",
        description="Run BASE and NEW in one sweep, given by the sweep options (as "
                    "scaling-report takes them), one run of each back to back for every row "
                    "and repetition, and compare their pairs of runs.")
    parser.add_argument("--run", nargs=2, metavar=("BASE", "NEW"), required=True,
                        help="the two programs, each where the sweep puts its program: "
                             "pibench for a thread sweep, pibench-mpi with --fixed-teams, "
                             "--ranks or --layouts")
    parser.add_argument("--order", choices=RUN_ORDERS, default="alternate",
                        help="which side runs first in each pair: alternately base and new "
                             "(default), or at random")
    parser.add_argument("--seed", type=int, default=None,
                        help="the seed of --order random (default: drawn, and recorded)")
    common_options(parser)
    args, sweep_words = parser.parse_known_args(argv)
    mpi = any(word == "--fixed-teams" or word.startswith(("--ranks", "--layouts"))
              for word in sweep_words)
    flag = "--pibench-mpi" if mpi else "--pibench"
    for word in sweep_words:
        if word.split("=")[0] == flag:
            parser.error(f"BASE and NEW take the place of {flag}: leave it out")
    if "--fixed-teams" in sweep_words and "--no-capacity" not in sweep_words:
        # Its capacity runs are pibench's, neither BASE nor NEW.
        sweep_words.append("--no-capacity")
    if args.seed is not None and args.order != "random":
        parser.error("--seed is for --order random")
    complaint = writable(args.out)
    if complaint:
        return fail(complaint)
    if statistics_functions() is None:
        return compare_files(None, None, args)

    from . import cli, runs
    base_word, new_word = args.run
    seed = args.seed
    if args.order == "random" and seed is None:
        seed = random.SystemRandom().randrange(2**32)
    draw = random.Random(seed)
    firsts = []
    stash = {"base": [], "new": []}
    state = {"doubled": False}

    def first_side():
        if args.order == "random":
            side = "base" if draw.random() < 0.5 else "new"
        else:
            side = "base" if len(firsts) % 2 == 0 else "new"
        firsts.append(side)
        return side

    def interleave(label, repeat, once):
        """A warm-up pair, then `repeat` pairs, each side's run back to back."""
        if not state["doubled"]:
            runs.progress_state["total"] *= 2
            state["doubled"] = True
        results = {"base": [], "new": []}
        for k in range(repeat + 1):
            first = first_side()
            for side in (first, "new" if first == "base" else "base"):
                runs.program_swap.clear()
                if side == "new":
                    runs.program_swap[base_word] = new_word
                try:
                    value = once()
                finally:
                    runs.program_swap.clear()
                if k:
                    results[side].append(value)
                runs.progress(f"{label}, {side}" + ("" if k else ", warm-up"))
        for side in results:
            stash[side].append(results[side])
        return results["base"]

    pair = {"readings": None}
    folders = {side: args.out / side for side in ("base", "new")}
    try:
        runs.repeat_hook["run"] = interleave
        status = cli.main([*sweep_words, flag, base_word, "--out", str(folders["base"])], pair)
        if status:
            return status
        for side, program in (("base", base_word), ("new", new_word)):
            replay = iter(stash[side])
            runs.repeat_hook["run"] = lambda label, repeat, once: next(replay)
            with contextlib.redirect_stdout(io.StringIO()):
                status = cli.main([*sweep_words, flag, program, "--out", str(folders[side])],
                                  pair)
            if status:
                return status
    finally:
        runs.repeat_hook["run"] = None
        runs.program_swap.clear()

    # Each side's result says which run it was paired with, so that a plain
    # compare of the two pairs them too.
    name = "layouts.json" if any(w.startswith("--layouts") for w in sweep_words) else "scaling.json"
    pairing = {"id": uuid.uuid4().hex, "order": args.order, "seed": seed, "first": firsts}
    for side, folder in folders.items():
        path = folder / name
        document = json.loads(path.read_text())
        document["interleaved"] = {**pairing, "side": side}
        path.write_text(json.dumps(document, indent=2) + "\n")
    return compare_files(folders["base"] / name, folders["new"] / name, args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
