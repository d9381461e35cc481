"""Two results of the same sweep, compared row by row, as data.

Rows are matched by threads, ranks or layout. For each matched row: both
medians, the estimated change, its interval and p-value from one test, the
verdict read off the interval, and the reasons a row is inconclusive; rows
whose team ran short on either side are left out of the verdicts and of the
geometric mean that closes the table. Every field in which the two contexts
differ is listed. Interleaved runs (compare --run) pair up one by one and
are tested pair by pair by the signed-rank test; separate results by the
rank-sum (Mann-Whitney U) test. The rows of one comparison share its alpha.
"""

import math
import statistics

from . import doubts, stats
from .result import KEYS, Refused, key_text
from .verdict import DECIDED, INCONCLUSIVE, MIN_CHANGE, open_reason, verdict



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


def log_ratios(a, b):
    return [math.log(y / x) for x, y in zip(a, b)]


def row_statistics(a, b, pairs, alpha):
    """A row's estimate of the change (new over base, less 1), its interval
    at 1 - alpha, and the p-value: of the pairs' log ratios by the
    signed-rank test where the runs were paired, else of the shift between
    the two sides' log times by the rank-sum test; Nones where a time is 0."""
    if min(a + b) <= 0:
        return None, None, None
    if pairs:
        estimate, interval, p = stats.signed_rank(log_ratios(a, b), alpha)
    else:
        estimate, interval, p = stats.rank_sum([math.log(t) for t in a],
                                               [math.log(t) for t in b], alpha)
    interval = None if interval is None else tuple(math.exp(x) - 1.0 for x in interval)
    return math.exp(estimate) - 1.0, interval, p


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


def row_doubts(a, b, pairs, whole):
    """Why a row's runs cannot tell, whatever their numbers: the sides' own
    doubts and the machine's. Interleaved, the other work a side's sweep
    warned of fell on both runs of a pair, and a tick of the clock on a
    brief run is noise that the pairs' interval holds: what is left is what
    pairing cannot mend, threads sharing processors."""
    kept = (lambda d: d.startswith(doubts.PLACEMENT_DOUBT)) if pairs else (lambda d: True)
    return [f"{name} warned: {d}" for name, side in (("base", a), ("new", b))
            for d in side["doubts"] if kept(d)] + whole


def team_said(row):
    """A side's team in a row as a short row's line gives it: "6", each
    rank's "2,1", or None where the row does not say."""
    if row["teams"] is not None:
        return ",".join(map(str, row["teams"]))
    return None if row["team"] is None else str(row["team"])


def short_reason(a, b, sweep):
    """Why a row is left out, naming both sides' teams, the short side first:
    "new's team ran 6 of 8 threads; base's ran 8"."""
    whose = ("teams" if sweep == "layouts" else "smallest team" if sweep == "ranks"
             else "team")
    sides = sorted((("base", a), ("new", b)), key=lambda side: not side[1]["short"])
    said = []
    for k, (name, row) in enumerate(sides):
        team, asked = team_said(row), row["threads"]
        of = "" if asked is None else f" of {asked} threads"
        if k > 0 and asked is not None and asked == sides[0][1]["threads"]:
            of = ""
        if team is None:
            ran = "ran short" if row["short"] else "is not recorded"
        elif row["short"] and asked is not None and all(
                int(t) >= asked for t in team.split(",")):
            # The result's own flag, where its teams do not show it.
            ran = f"ran {team}{of}, and its result records it as short"
        else:
            ran = f"ran {team}{of}"
        said.append(f"{name}'s {whose if k == 0 else ''}".rstrip() + f" {ran}")
    return "; ".join(said)


def design(base, new):
    """How the runs were taken: "sequential" where compare --run ran pairs until
    each row was decided (each look at a fixed level, recorded), "paired"
    for pairs of a fixed number, "separate" otherwise; and the level of each
    look, for the first."""
    if not paired(base, new):
        return "separate", None
    sequential = base["interleaved"].get("sequential")
    if isinstance(sequential, dict) and isinstance(sequential.get("look_alpha"), float):
        return "sequential", sequential["look_alpha"]
    return "paired", None


def decider(look_alpha, min_change):
    """compare --run's rule for a row's pairs so far: a reason to stop (the
    row decided at this look's level) or None; and the interval so far."""
    def decide(a, b):
        if len(a) < 2 or min(a + b) <= 0:
            return None, None, None
        estimate, interval, _ = row_statistics(a, b, True, look_alpha)
        if interval is None:
            return None, None, None
        called = verdict(estimate, *interval, min_change)
        return ("decided" if called in DECIDED else None), *interval
    return decide


def cure(how, interleaving):
    # --duet is a cure only for a row that ran by turns and whose two teams fit.
    if how == "sequential" and interleaving.get("way") == "alternate" and interleaving.get(
            "halves", True):
        return "more pairs (--budget), or --duet"
    return {"sequential": "more pairs (--budget)",
            "paired": "more pairs (compare --run's --repeat auto, with --budget)",
            "separate": "more runs a side (--repeat), or both sides interleaved "
                        "(compare --run)"}[how]


def compared_rows(base, new, alpha, min_change=MIN_CHANGE):
    """The matched rows, in the base's order: medians, the change and its
    interval, the p-value and the interval's level, the verdict, and the
    reasons a row is inconclusive. The rows of one comparison share alpha:
    by Holm's method over them, or, where compare --run ran pairs until each
    row was decided, at the level of each of its looks."""
    how, look_alpha = design(base, new)
    pairs = how != "separate"
    whole = whole_doubts(base, new, pairs)
    rows = []
    for key, a in base["rows"].items():
        b = new["rows"].get(key)
        if b is None:
            continue
        rows.append({"key": key, "base_median_s": a["median"], "new_median_s": b["median"],
                     "base_runs": len(a["times"]), "new_runs": len(b["times"]),
                     "base_short": a["short"], "new_short": b["short"],
                     "change": None, "change_low": None, "change_high": None, "p_value": None,
                     "level": None, "verdict": None, "test": None, "reasons": [],
                     "base_times": a["times"], "new_times": b["times"],
                     "way": a["interleaving"].get("way") if pairs else None,
                     "_interleaving": a["interleaving"],
                     **{f"{name}_{field}": side[field] for name, side in (("base", a), ("new", b))
                        for field in ("bound_s", "of_bound")},
                     "_doubts": row_doubts(a, b, pairs, whole)})
        if a["short"] or b["short"]:
            rows[-1]["reasons"].append(short_reason(a, b, base["sweep"]))
    judged = [r for r in rows if not (r["base_short"] or r["new_short"])]
    for r in judged:
        r["paired"] = pairs and r["base_runs"] == r["new_runs"]
        r["test"] = "wilcoxon" if r["paired"] else "mannwhitneyu"
        r["change"], _, r["p_value"] = row_statistics(r["base_times"], r["new_times"],
                                                      r["paired"], alpha)
    if how == "sequential":
        levels = [look_alpha] * len(judged)
    else:
        levels = stats.holm_levels([1.0 if r["p_value"] is None else r["p_value"]
                                    for r in judged], alpha)
    for r, level in zip(judged, levels):
        _, interval, _ = row_statistics(r["base_times"], r["new_times"], r["paired"], level)
        if interval is not None:
            r["change_low"], r["change_high"] = interval
        r["level"] = 1 - level
        r["verdict"] = verdict(r["change"], r["change_low"], r["change_high"], min_change,
                               r["_doubts"])
        r["reasons"] = list(r["_doubts"])
        if r["verdict"] == INCONCLUSIVE and not r["reasons"]:
            r["reasons"].append(open_reason(r["change"], r["change_low"], r["change_high"],
                                            min_change, r["level"] * 100,
                                            cure(how, r["_interleaving"])))
    for r in rows:
        del r["_doubts"], r["_interleaving"]
        r.pop("paired", None)
    return rows


def geometric_mean(rows):
    """Over the decided rows: the geometric mean of their estimated ratios,
    and of their intervals' ends, which holds wherever the rows' own do
    (the rows' runs share the machine, so their errors are taken as one);
    with the geometric means of both sides' medians beside; None if none."""
    used = [r for r in rows if r["verdict"] in DECIDED and r["change_low"] is not None]
    if not used:
        return None
    ratio = stats.geometric_mean(1 + r["change"] for r in used)
    low = stats.geometric_mean(1 + r["change_low"] for r in used)
    high = stats.geometric_mean(1 + r["change_high"] for r in used)
    return {"rows": len(used), "keys": [r["key"] for r in used],
            "base_s": stats.geometric_mean(r["base_median_s"] for r in used),
            "new_s": stats.geometric_mean(r["new_median_s"] for r in used),
            "ratio": ratio, "change": ratio - 1.0, "change_low": low - 1.0,
            "change_high": high - 1.0}


def comparison(base, new, alpha, min_change):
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
    rows = compared_rows(base, new, alpha, min_change)
    if not rows:
        raise Refused(f"no common rows: base has {KEYS[sweep]} "
                      f"{', '.join(key_text(sweep, k) for k in base['rows'])} and new "
                      f"{', '.join(key_text(sweep, k) for k in new['rows'])}")
    only = {}
    for name, this, other in (("base", base, new), ("new", new, base)):
        keys = [k for k in this["rows"] if k not in other["rows"]]
        if keys:
            only[name] = keys
    how, look_alpha = design(base, new)
    return {"base": base, "new": new, "sweep": sweep, "paired": how != "separate",
            "design": how, "look_alpha": look_alpha, "alpha": alpha,
            "min_change": min_change, "differences": differences(base, new), "rows": rows,
            "mean": geometric_mean(rows), "only": only, "warnings": []}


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
                  **{f"{name}_{field}": r[f"{name}_{field}"] for name in ("base", "new")
                     for field in ("bound_s", "of_bound")},
                  "reasons": r["reasons"], "base_times": r["base_times"],
                  "new_times": r["new_times"]} for r in comparison["rows"]],
        "geomean": comparison["mean"],
        "only_in_base": comparison["only"].get("base", []),
        "only_in_new": comparison["only"].get("new", []),
        "warnings": comparison["warnings"],
    }
