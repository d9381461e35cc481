"""What the report prints on standard output: its tables, all drawn by one
table function, and the lines under them."""

import json

from ..bound import where_the_time_went
from ..doubts import DOUBT_MARK
from ..fits import summary
from ..result import KEYS, key_text
from ..verdict import verdict_text

# What a table shows for a figure not drawn, since its row or baseline ran short.
NOT_DRAWN = "\u2014"
# The mark of a team, or a compared row's side, smaller than asked.
SHORT_MARK = "*"


def table(heads, rows, right, widths=()):
    """The lines of a table: a head, then a line a row, columns two spaces
    apart, each as wide as its widest cell or its width in widths, aligned
    right where right says so."""
    widths = [max(len(h), widths[k] if k < len(widths) else 0, *(len(r[k]) for r in rows))
              for k, h in enumerate(heads)]

    def line(cells):
        return "  ".join(f"{c:>{w}}" if r else f"{c:<{w}}"
                         for c, w, r in zip(cells, widths, right)).rstrip()

    return [line(heads)] + [line(r) for r in rows]


def write_table(out, heads, rows, right, widths=()):
    for line in table(heads, rows, right, widths):
        out.write(line + "\n")


def number(value, spec):
    return "-" if value is None else format(value, spec)


def text(value):
    return "-" if value is None else str(value)


# -- the sweeps ---------------------------------------------------------------------------


def figure(value, spec, row=None, column=None):
    """A figure, or NOT_DRAWN; marked where the row's warnings mark its column."""
    if value is None:
        return NOT_DRAWN
    mark = DOUBT_MARK if row is not None and column in row.get("marked", ()) else ""
    return format(value, spec) + mark


def team_text(row):
    return "?" if row["team"] is None else f"{row['team']}{SHORT_MARK if row['short'] else ''}"


def ratio_cells(row, weak):
    """The weak efficiency, or the speedup and efficiency, of a row."""
    if weak:
        return [figure(row["weak_efficiency"], ".1%", row, "weak_efficiency")]
    return [figure(row["speedup"], ".2f", row, "speedup"),
            figure(row["efficiency"], ".1%", row, "efficiency")]


def ratio_heads(weak):
    return (["weak eff"], [8]) if weak else (["speedup", "efficiency"], [7, 10])


def timing_cells(row):
    return [figure(row["median_s"], ".3f", row, "median_s"), f"{row['min_s']:.3f}",
            f"{row['max_s']:.3f}"]


def print_thread_table(rows, out, weak=False):
    ratios, ratio_widths = ratio_heads(weak)
    over_name = "capacity_efficiency" if weak else "capacity_speedup"
    heads = (["threads"] + (["steps"] if weak else []) + ["team", "median s", "min s", "max s"]
             + ratios + ["serial f", "capacity s", "capacity eff" if weak else "capacity x",
                         "overhead"])
    widths = ([7] + ([13] if weak else []) + [5, 9, 9, 9] + ratio_widths + [8, 10, 10, 8])
    cells = []
    for r in rows:
        if r["capacity_s"] is None:
            capacity = ["-", "-", "-"]
        else:
            capacity = [f"{r['capacity_s']:.3f}",
                        figure(r[over_name], ".1%" if weak else ".2f", r, over_name),
                        figure(r["runtime_overhead"], ".1%", r, "runtime_overhead")]
        cells.append([str(r["threads"])] + ([str(r["steps"])] if weak else [])
                     + [team_text(r)] + timing_cells(r) + ratio_cells(r, weak)
                     + [figure(r["serial_fraction"], ".3f", r, "serial_fraction")] + capacity
                     + bound_cells(rows, r))
    write_table(out, heads + bound_heads(rows), cells, [True] * (len(heads) + 2), widths)


def bound_heads(rows):
    """The bound's columns, where the divider was measured."""
    return ["bound s", "of bound"] if any(r.get("bound_s") is not None for r in rows) else []


def bound_cells(rows, row):
    if not bound_heads(rows):
        return []
    return [figure(row.get("bound_s"), ".3f"), figure(row.get("of_bound"), ".1%", row, "of_bound")]


def print_rank_table(rows, out, weak=False):
    ratios, ratio_widths = ratio_heads(weak)
    heads = (["ranks", "threads"] + (["steps"] if weak else [])
             + ["team", "median s", "min s", "max s"] + ratios + ["serial f"])
    widths = [5, 7] + ([13] if weak else []) + [5, 9, 9, 9] + ratio_widths + [8]
    cells = [[str(r["ranks"]), str(r["threads"])] + ([str(r["steps"])] if weak else [])
             + [team_text(r)] + timing_cells(r) + ratio_cells(r, weak)
             + [figure(r["serial_fraction"], ".3f", r, "serial_fraction")]
             + bound_cells(rows, r) for r in rows]
    write_table(out, heads + bound_heads(rows), cells, [True] * (len(heads) + 2), widths)


def layout_teams(row):
    return ",".join(map(str, row["teams"])) if row["teams"] else "?"


def print_layout_table(rows, out):
    heads = ["layout", "teams", "median s", "min s", "max s", "relative"] + bound_heads(rows) + [""]
    cells = [[r["layout"], layout_teams(r) + (SHORT_MARK if r["short"] else ""),
              f"{r['median_s']:.3f}", f"{r['min_s']:.3f}", f"{r['max_s']:.3f}",
              figure(r["relative_speed"], ".1%")] + bound_cells(rows, r)
             + ["best" if r["best"] else ""] for r in rows]
    lines = table(heads, cells, [True] * (len(heads) - 1) + [False], [8, 0, 9, 9, 9, 8])
    out.write(lines[0] + "\n")
    for line, r in zip(lines[1:], rows):
        out.write(line + "\n")
        for warning in r["warnings"]:
            out.write(f"{'':>10}{warning}\n")


def print_warnings(rows, warnings, out):
    """Under the table, once: the short rows' line (the * of the team column)
    first, then every other warning."""
    for k, warning in enumerate(warnings):
        short = k == 0 and any(r["short"] for r in rows)
        out.write(f"{SHORT_MARK if short else 'warning:'} {warning}\n")


def print_fit(fit, why, unit, out):
    """Under the table: the law fitted over the full-team runs, or why there
    is none, and what makes a poor fit poor."""
    out.write((summary(fit, unit) if fit else why) + "\n")
    if fit and fit["note"]:
        out.write(f"fit: {fit['note']}\n")


def print_sweep(sweep, weak, document, rows, fit, why, out):
    """A sweep's table, its warnings, the bound and its fit."""
    if sweep == "layouts":
        print_layout_table(rows, out)
    elif sweep == "ranks":
        print_rank_table(rows, out, weak)
    else:
        print_thread_table(rows, out, weak)
    print_warnings(rows, document["warnings"], out)
    divider = (document.get("context") or {}).get("divider")
    if divider:
        out.write(f"bound: the divider's {divider['ns_per_term']:.3f} ns a term "
                  f"({divider['divider']}, on processor {divider['processor']}) times each "
                  "row's steps, over the processors its team used\n")
        went = where_the_time_went(rows, sweep)
        if went:
            out.write(went + "\n")
    if sweep != "layouts":
        print_fit(fit, why, "ranks" if sweep == "ranks" else "threads", out)


# -- compare ------------------------------------------------------------------------------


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


def interval_text(row):
    if row["change_low"] is None:
        return "-"
    return f"{row['change_low']:+.1%}..{row['change_high']:+.1%}"


def test_text(comparison):
    if comparison["paired"]:
        pairing = comparison["base"]["interleaved"]
        how = ("random order, seed " + str(pairing.get("seed"))
               if pairing.get("order") == "random" else "alternating order")
        if comparison["design"] == "sequential":
            how += ", each row until decided"
        return (f"interleaved runs ({how}): each row's change is the Hodges-Lehmann estimate "
                "of its pairs' ratios (new over base), its interval and p-value the Wilcoxon "
                "signed-rank test's on their logarithms")
    return ("separate results: each row's change is the Hodges-Lehmann estimate of the ratio "
            "of the two sides' times, its interval and p-value the Mann-Whitney U test's on "
            "their logarithms")


def level_text(comparison, rows):
    """What the levels of the rows' intervals are, and why."""
    alpha = comparison["alpha"]
    judged = [r for r in rows if r["level"] is not None]
    if comparison["design"] == "sequential":
        sequential = comparison["base"]["interleaved"]["sequential"]
        return (f"levels: each look at a row's pairs at {1 - comparison['look_alpha']:.4%}, "
                f"alpha {sequential['alpha']:g} shared by {sequential['rows']} row(s) and "
                f"{len(sequential['looks'])} looks (after {', '.join(map(str, sequential['looks']))}"
                f" pairs), so that all the calls together are wrong with a chance of at most "
                f"{sequential['alpha']:.0%}")
    return (f"levels: alpha {alpha:g} shared by the {len(judged)} row(s) by Holm's method, so "
            f"that all the calls together are wrong with a chance of at most {alpha:.0%}")


def print_comparison(out, comparison, inconclusive):
    """compare's report: the two sides, what differs between their contexts,
    the table of rows, why rows are left out or inconclusive, and, last,
    how many stayed undecided."""
    base, new, sweep = comparison["base"], comparison["new"], comparison["sweep"]
    rows, mean, diffs = comparison["rows"], comparison["mean"], comparison["differences"]
    least = comparison["min_change"]
    out.write(side_text(base, "base") + "\n")
    out.write(side_text(new, "new ") + "\n")
    out.write(test_text(comparison) + "\n")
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
    # Which rows ran at once and which by turns, where a duet was asked.
    shown_ways = comparison["paired"] and bool(base["interleaved"].get("duet"))
    cells = []
    for r in rows:
        marks = (SHORT_MARK if r["base_short"] else "", SHORT_MARK if r["new_short"] else "")
        runs = (str(r["base_runs"]) if comparison["paired"] and r["base_runs"] == r["new_runs"]
                else f"{r['base_runs']}/{r['new_runs']}")
        cells.append([key_text(sweep, r["key"]), f"{r['base_median_s']:.3f}{marks[0]}",
                      f"{r['new_median_s']:.3f}{marks[1]}", runs]
                     + ([r.get("way") or "-"] if shown_ways else [])
                     + ["-" if r["change"] is None else f"{r['change']:+.1%}",
                        interval_text(r), number(r["level"], ".1%"),
                        number(r["p_value"], ".3g"),
                        verdict_text(r["verdict"], least) if r["verdict"]
                        else "left out: short team"])
    if mean is not None:
        over = ", ".join(key_text(sweep, k) for k in mean["keys"])
        cells.append(["geomean", "", "", ""] + ([""] if shown_ways else [])
                     + [f"{mean['change']:+.1%}", interval_text(mean), "", "",
                        f"over {title} {over}"])
    else:
        left = ("no full-team row" if all(r["base_short"] or r["new_short"] for r in rows)
                else "no decided row")
        cells.append(["geomean", "", "", ""] + ([""] if shown_ways else [])
                     + ["-", "", "", "", left])
    heads = ([title, "base median s", "new median s",
              "pairs" if comparison["paired"] else "runs"] + (["way"] if shown_ways else [])
             + ["change", "interval", "level", "p-value", "verdict"])
    write_table(out, heads, cells, [True] * (len(heads) - 1) + [False])
    out.write(level_text(comparison, rows) + "\n")
    if any(r["base_short"] or r["new_short"] for r in rows):
        out.write(f"{SHORT_MARK} fewer threads ran than asked (in at least one rank): the row "
                  "is left out of the verdicts and the geometric mean\n")
    for r in rows:
        if r["base_short"] or r["new_short"]:
            out.write(f"left out at {title} {key_text(sweep, r['key'])}: "
                      f"{'; '.join(r['reasons'])}\n")
    for r in rows:
        if r["verdict"] == inconclusive:
            out.write(f"inconclusive at {title} {key_text(sweep, r['key'])}: "
                      f"{'; '.join(r['reasons'])}\n")
    for side, keys in comparison["only"].items():
        out.write(f"only in {side}: {title} {', '.join(key_text(sweep, k) for k in keys)}\n")
    for name, side in (("base", base), ("new", new)):
        for warning in side["warnings"]:
            out.write(f"{name} warned: {warning}\n")
    for warning in comparison["warnings"]:
        out.write(f"warning: {warning}\n")
    open_rows = [r for r in rows if r["verdict"] == inconclusive]
    if open_rows:
        out.write(f"undecided: {len(open_rows)} of {len(rows)} row(s) inconclusive ({title} "
                  f"{', '.join(key_text(sweep, r['key']) for r in open_rows)}), left out of "
                  "the geometric mean and of --fail-above\n")


# -- the history ----------------------------------------------------------------------------


def mode_text(mode):
    """A weak sweep says so; strong is the default, unsaid."""
    return f" ({mode})" if mode not in (None, "strong") else ""


def print_results(out, found):
    """history list: the stored results."""
    cells = [(str(r["id"]), text(r["date"]), text(r["host"]), text(r["program"]),
              text(r["version"]), text(r["sweep"]) + mode_text(r["mode"]),
              str(r["steps"]), str(r["rows"])) for r in found]
    write_table(out, ("id", "date", "host", "program", "version", "sweep", "steps", "rows"),
                cells, (True, False, False, False, False, False, True, True))


def print_series(out, series):
    """history show: one row's median over time, and how near its bound."""
    bounded = any(row.get("of_bound") is not None for _, row, *_ in series)
    cells = [(text(r["date"]), text(r["host"]), text(r["version"]), str(len(row["times"])),
              f"{m:.3f}", *([number(row.get("of_bound"), ".1%")] if bounded else []),
              "; ".join(d)) for r, row, m, d, _ in series]
    heads = ("date", "host", "version", "runs", "median s") + (("of bound",) if bounded else ())
    write_table(out, heads + ("doubts",), cells,
                (False, False, False, True, True) + ((True,) if bounded else ()) + (False,))


def print_checked(out, sweep, rows, min_change):
    """history check: each row against its past."""
    cells = []
    for r in rows:
        cells.append((key_text(sweep, r["key"]), number(r["past_median_s"], ".3f"),
                      f"{r['new_median_s']:.3f}",
                      "-" if r["change"] is None else f"{r['change']:+.1%}",
                      interval_text(r), number(r["level"], ".1%"),
                      number(r["p_value"], ".3g"), str(r["past_used"]),
                      verdict_text(r["verdict"], min_change) if r["verdict"]
                      else f"left out: {r['left_out']}"))
    write_table(out, (KEYS[sweep], "past median s", "new median s", "change", "interval",
                      "level", "p-value", "past used", "verdict"), cells,
                (True,) * 8 + (False,))
