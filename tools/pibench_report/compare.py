"""Two results of the same sweep, compared row by row, as data.

Rows are matched by threads, ranks or layout. For each matched row: both
medians, the relative change and its 95% interval, a p-value, the verdict
and the reasons a row is inconclusive; rows whose team ran short on either
side are left out of the verdicts and of the geometric mean that closes the
table. Every field in which the two contexts differ is listed. Interleaved
runs (compare --run) pair up one by one and are tested pair by pair with
the Wilcoxon signed-rank test; separate results with the Mann-Whitney U test.
"""

import math
import statistics

from . import doubts, stats
from .result import KEYS, Refused, key_text
from .verdict import INCONCLUSIVE, MIN_CHANGE, verdict

# Below this many runs a side, the U test's p-value is not to be trusted.
FEWEST_RUNS = 9
# The least median absolute deviation of the pairs' log ratios: where the
# pairs agree to the percent, a pair 15% off is an outlier, as for the sweeps' runs.
LOG_MAD_FLOOR = 0.01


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


def paired(base, new):
    """Whether two results are the two sides of one interleaved run, whose
    runs pair up one by one."""
    a, b = base["interleaved"], new["interleaved"]
    return (a is not None and b is not None and a.get("id") is not None
            and a.get("id") == b.get("id") and {a.get("side"), b.get("side")} == {"base", "new"})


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


def outlying_pairs(a, b):
    """The pairs (base, new) whose log ratio has a modified Z-score above the
    sweeps' OUTLIER_SCORE among the row's pairs."""
    if len(a) < 3 or min(a + b) <= 0:
        return []
    logs = [math.log(y / x) for x, y in zip(a, b)]
    far = set(stats.outlying(logs, LOG_MAD_FLOOR))
    return [(x, y) for x, y, d in zip(a, b, logs) if d in far]


def pair_statistics(a, b, tests):
    """Interleaved runs: the median of the pairs' ratios, its 95% confidence
    interval, and the Wilcoxon signed-rank test's p-value on their logarithms."""
    if min(a + b) <= 0:
        return None, None, None
    logs = [math.log(y / x) for x, y in zip(a, b)]
    change = math.exp(statistics.median(logs)) - 1.0
    interval = stats.median_interval(logs)
    if not any(logs):
        p = 1.0
    else:
        p = float(tests["wilcoxon"](logs, alternative="two-sided").pvalue)
    interval = None if interval is None else tuple(math.exp(x) - 1.0 for x in interval)
    return change, interval, p if math.isfinite(p) else None


def separate_statistics(a, b, tests):
    """Two separate results: the change of the median, the 95% confidence
    interval of the shift of the logarithms, and the U test's p-value."""
    median_a, median_b = statistics.median(a), statistics.median(b)
    change = median_b / median_a - 1.0 if median_a > 0 else None
    interval = None
    if min(a + b) > 0:
        shift = stats.shift_interval([math.log(t) for t in a], [math.log(t) for t in b])
        interval = None if shift is None else tuple(math.exp(x) - 1.0 for x in shift)
    p = float(tests["mannwhitneyu"](a, b, alternative="two-sided").pvalue)
    return change, interval, p if math.isfinite(p) else None


def whole_doubts(base, new, pairs):
    """What makes every row of a comparison doubtful: either side's machine,
    and loads that differed, unless the runs were paired."""
    if pairs:
        return []
    whole = doubts.side_doubts(base["context"], "base") + doubts.side_doubts(new["context"], "new")
    loads = (running_load(base), running_load(new))
    if None not in loads and abs(loads[0] - loads[1]) > 1.0:
        whole.append(f"the loads differed by more than one processor: base {loads[0]:.2f}, "
                     f"new {loads[1]:.2f} (1-minute load averages, before and after)")
    return whole


def row_reasons(a, b, pairs, change, test, whole, min_change):
    """Why a row's runs cannot tell: the sides' own doubts, the machine's,
    pairs that disagree, and runs that spread more than the change."""
    # Interleaved, the other work a side's sweep warned of fell on both runs
    # of a pair: what is left is the pairs disagreeing, and what pairing
    # cannot mend.
    kept = (lambda d: d.startswith((doubts.BRIEF_DOUBT, doubts.PLACEMENT_DOUBT))) if pairs \
        else (lambda d: True)
    reasons = [f"{name} warned: {d}" for name, side in (("base", a), ("new", b))
               for d in side["doubts"] if kept(d)] + whole
    if test == "wilcoxon":
        odd = outlying_pairs(a["times"], b["times"])
        if odd:
            reasons.append(f"the pairs disagree: {len(odd)} of {len(a['times'])} "
                           f"pairs' ratios are outliers (" +
                           ", ".join(f"{y:.3f} s against {x:.3f} s" for x, y in odd) +
                           f") around a median ratio of {1 + change:.3f}")
    if test == "mannwhitneyu" and change is not None:
        # The runs tell a change only where it stands out of their spread.
        least = max(abs(change), min_change)
        for name, times in (("base", a["times"]), ("new", b["times"])):
            if stats.spread(times) > least:
                size = (f"the change of {change:+.1%}" if abs(change) >= min_change
                        else f"--min-change {min_change * 100:g}%")
                reasons.append(f"{name}'s runs spread by {stats.spread(times):.1%} "
                               f"(interquartile range over the median), more than {size}")
    return reasons


def compared_rows(base, new, alpha, tests, min_change=MIN_CHANGE):
    """The matched rows, in the base's order: medians, change and its interval,
    p-value, verdict, and the reasons a row is inconclusive."""
    pairs = paired(base, new)
    whole = whole_doubts(base, new, pairs)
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
                change, interval, p = pair_statistics(a["times"], b["times"], tests)
            else:
                row["test"] = "mannwhitneyu"
                change, interval, p = separate_statistics(a["times"], b["times"], tests)
            row["change"], row["p_value"] = change, p
            if interval is not None:
                row["change_low"], row["change_high"] = interval
            row["reasons"] = row_reasons(a, b, pairs, change, row["test"], whole, min_change)
            row["verdict"] = verdict(change, p, alpha, min_change, row["reasons"])
        rows.append(row)
    return rows


def geometric_mean(rows):
    """Over the full-team rows: the geometric means of both sides' medians,
    whose ratio is the geometric mean of the rows' ratios; None if none."""
    used = [r for r in rows if r["verdict"] not in (None, INCONCLUSIVE)
            and r["base_median_s"] > 0 and r["new_median_s"] > 0]
    if not used:
        return None
    base = stats.geometric_mean(r["base_median_s"] for r in used)
    new = stats.geometric_mean(r["new_median_s"] for r in used)
    return {"rows": len(used), "base_s": base, "new_s": new, "ratio": new / base,
            "change": new / base - 1.0}


def run_warnings(rows, pairs):
    """What the numbers of runs allow the test to say."""
    fewest = {name: min(r[f"{name}_runs"] for r in rows) for name in ("base", "new")}
    if min(fewest.values()) < FEWEST_RUNS and pairs:
        return [f"{min(fewest.values())} pair(s) at the fewest: the Wilcoxon signed-rank "
                f"test needs {FEWEST_RUNS} or more pairs to be trusted (--repeat 9)"]
    if min(fewest.values()) < FEWEST_RUNS:
        return [f"{fewest['base']} run(s) in base and {fewest['new']} in new at the "
                f"fewest: the Mann-Whitney U test needs {FEWEST_RUNS} or more runs on "
                "each side to be trusted (--repeat 9)"]
    return []


def comparison(base, new, alpha, min_change, tests):
    """Two checked results (result.check's) compared: everything compare
    prints and writes; Refused where they cannot be."""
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
    rows = compared_rows(base, new, alpha, tests, min_change)
    if not rows:
        raise Refused(f"no common rows: base has {KEYS[sweep]} "
                      f"{', '.join(key_text(sweep, k) for k in base['rows'])} and new "
                      f"{', '.join(key_text(sweep, k) for k in new['rows'])}")
    only = {}
    for name, this, other in (("base", base, new), ("new", new, base)):
        keys = [k for k in this["rows"] if k not in other["rows"]]
        if keys:
            only[name] = keys
    pairs = paired(base, new)
    return {"base": base, "new": new, "sweep": sweep, "paired": pairs, "alpha": alpha,
            "min_change": min_change, "differences": differences(base, new), "rows": rows,
            "mean": geometric_mean(rows), "only": only, "warnings": run_warnings(rows, pairs)}


def document(comparison, columns):
    """compare.json: the comparison, each row with its runs."""
    def side(s):
        return {"path": s["path"], "context": s["context"], "settings": s["settings"],
                "warnings": s["warnings"], "interleaved": s["interleaved"]}
    base, new, sweep = comparison["base"], comparison["new"], comparison["sweep"]
    return {
        "sweep": sweep, "steps": base["steps"], "alpha": comparison["alpha"],
        "min_change": comparison["min_change"], "paired": comparison["paired"],
        "base": side(base), "new": side(new),
        "contexts_known": base["context"] is not None and new["context"] is not None,
        "differences": comparison["differences"],
        "rows": [{KEYS[sweep]: r["key"], **{c: r[c] for c in columns},
                  "reasons": r["reasons"], "base_times": r["base_times"],
                  "new_times": r["new_times"]} for r in comparison["rows"]],
        "geomean": comparison["mean"],
        "only_in_base": comparison["only"].get("base", []),
        "only_in_new": comparison["only"].get("new", []),
        "warnings": comparison["warnings"],
    }
