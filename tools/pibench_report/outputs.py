"""The tables on standard output, and the CSV and JSON files."""

import csv
import json
import os
from pathlib import Path

from .fits import summary
from .sweeps import DOUBT_MARK

COLUMNS = ["threads", "team", "median_s", "min_s", "max_s", "speedup", "efficiency",
           "capacity_s", "capacity_speedup", "runtime_overhead"]
RANK_COLUMNS = ["ranks", "threads", "team", "median_s", "min_s", "max_s", "speedup",
                "efficiency"]
# A weak sweep's rows each run their own steps, and have a weak efficiency
# where a strong one has its speedup and efficiency.
WEAK_COLUMNS = ["threads", "steps", "team", "median_s", "min_s", "max_s", "weak_efficiency",
                "capacity_s", "capacity_efficiency", "runtime_overhead"]
WEAK_RANK_COLUMNS = ["ranks", "threads", "steps", "team", "median_s", "min_s", "max_s",
                     "weak_efficiency"]
LAYOUT_COLUMNS = ["layout", "ranks", "threads", "teams", "median_s", "min_s", "max_s",
                  "relative_speed", "warnings"]


# What a table shows for a figure not drawn, since its row or baseline ran short.
NOT_DRAWN = "\u2014"


def figure(value, spec, width, row=None, column=None):
    """A figure, or NOT_DRAWN; marked where the row's warnings mark its column."""
    if value is None:
        return f"{NOT_DRAWN:>{width}}"
    mark = DOUBT_MARK if row is not None and column in row.get("marked", ()) else ""
    return f"{format(value, spec) + mark:>{width}}"


def team_text(row):
    return "?" if row["team"] is None else f"{row['team']}{'*' if row['short'] else ''}"


def print_thread_table(rows, out, weak=False):
    ratio = (f"{'steps':>13}  " if weak else "")
    ratio_head = f"{'weak eff':>8}" if weak else f"{'speedup':>7}  {'efficiency':>10}"
    capacity_head = "capacity eff" if weak else "capacity x"
    out.write(f"{'threads':>7}  {ratio}{'team':>5}  {'median s':>9}  {'min s':>9}  "
              f"{'max s':>9}  {ratio_head}  {'serial f':>8}  {'capacity s':>10}  "
              f"{capacity_head:>10}  {'overhead':>8}\n")
    for r in rows:
        if r["capacity_s"] is None:
            capacity = f"{'-':>10}  {'-':>{len(capacity_head)}}  {'-':>8}"
        else:
            over_name = "capacity_efficiency" if weak else "capacity_speedup"
            over_base = figure(r[over_name], ".1%" if weak else ".2f", len(capacity_head), r,
                               over_name)
            capacity = (f"{r['capacity_s']:>10.3f}  {over_base}  "
                        f"{figure(r['runtime_overhead'], '.1%', 8, r, 'runtime_overhead')}")
        steps = f"{r['steps']:>13}  " if weak else ""
        out.write(f"{r['threads']:>7}  {steps}{team_text(r):>5}  "
                  f"{figure(r['median_s'], '.3f', 9, r, 'median_s')}  {r['min_s']:>9.3f}  "
                  f"{r['max_s']:>9.3f}  {ratio_figures(r, weak)}  "
                  f"{figure(r['serial_fraction'], '.3f', 8, r, 'serial_fraction')}  {capacity}\n")


def ratio_figures(row, weak):
    """The weak efficiency, or the speedup and efficiency, of a row."""
    if weak:
        return figure(row["weak_efficiency"], ".1%", 8, row, "weak_efficiency")
    return (f"{figure(row['speedup'], '.2f', 7, row, 'speedup')}  "
            f"{figure(row['efficiency'], '.1%', 10, row, 'efficiency')}")


def print_rank_table(rows, out, weak=False):
    ratio_head = f"{'weak eff':>8}" if weak else f"{'speedup':>7}  {'efficiency':>10}"
    steps_head = f"{'steps':>13}  " if weak else ""
    out.write(f"{'ranks':>5}  {'threads':>7}  {steps_head}{'team':>5}  {'median s':>9}  "
              f"{'min s':>9}  {'max s':>9}  {ratio_head}  {'serial f':>8}\n")
    for r in rows:
        steps = f"{r['steps']:>13}  " if weak else ""
        out.write(f"{r['ranks']:>5}  {r['threads']:>7}  {steps}{team_text(r):>5}  "
                  f"{figure(r['median_s'], '.3f', 9, r, 'median_s')}  {r['min_s']:>9.3f}  "
                  f"{r['max_s']:>9.3f}  {ratio_figures(r, weak)}  "
                  f"{figure(r['serial_fraction'], '.3f', 8, r, 'serial_fraction')}\n")


def print_fit(fit, why, unit, out):
    """Under the table: the law fitted over the full-team runs, or why there
    is none, and what makes a poor fit poor."""
    out.write((summary(fit, unit) if fit else why) + "\n")
    if fit and fit["note"]:
        out.write(f"fit: {fit['note']}\n")


def layout_teams(row):
    return ",".join(map(str, row["teams"])) if row["teams"] else "?"


def print_layout_table(rows, out):
    width = max(len(layout_teams(r)) for r in rows + [{"teams": ["teams"]}])
    out.write(f"{'layout':>8}  {'teams':>{width}}  {'median s':>9}  {'min s':>9}  {'max s':>9}  "
              f"{'relative':>8}\n")
    for r in rows:
        teams = layout_teams(r) + ("*" if r["short"] else "")
        out.write(f"{r['layout']:>8}  {teams:>{width}}  {r['median_s']:>9.3f}  "
                  f"{r['min_s']:>9.3f}  {r['max_s']:>9.3f}  {figure(r['relative_speed'], '.1%', 8)}"
                  f"{'  best' if r['best'] else ''}\n")
        for warning in r["warnings"]:
            out.write(f"{'':>10}{warning}\n")


def print_warnings(rows, warnings, out):
    """Under the table, once: the short rows' line (the * of the team column)
    first, then every other warning."""
    for k, warning in enumerate(warnings):
        short = k == 0 and any(r["short"] for r in rows)
        out.write(f"{'*' if short else 'warning:'} {warning}\n")


def csv_value(value):
    if value is None:
        return ""
    if isinstance(value, list):
        return ("; " if value and isinstance(value[0], str) else " ").join(map(str, value))
    return f"{value:.3f}" if isinstance(value, float) else str(value)


def write_csv(rows, columns, path):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(columns)
        for r in rows:
            writer.writerow([csv_value(r[c]) for c in columns])


def write_json(path, run, rows, columns):
    document = dict(run)
    # Beyond the CSV's columns: each row's steps and serial fraction, where the sweep has them.
    extra = [c for c in ("steps", "serial_fraction") if c not in columns and c in rows[0]]
    document["results"] = [{**{c: r[c] for c in columns + extra}, "short": r["short"],
                            **({"best": r["best"]} if "best" in r else {}),
                            # Why the row's times are in doubt, and which figures
                            # the warnings mark.
                            "doubts": r.get("doubts", []), "marked": r.get("marked", []),
                            "times": r["times"],
                            **({"capacity_times": r["capacity_times"]}
                               if "capacity_times" in r else {})}
                           for r in rows]
    with open(path, "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")


def writable(folder):
    """Why the report cannot be written into folder, or None. The check
    leaves behind no folder it made: a run that ends with nothing to write
    leaves no empty --out (make_folder makes it when there is)."""
    missing, above = [], Path(os.path.abspath(folder))
    while not os.path.lexists(above) and above != above.parent:
        missing.append(above)
        above = above.parent
    try:
        folder.mkdir(parents=True, exist_ok=True)
        probe = folder / ".scaling-report-probe"
        probe.write_text("")
        probe.unlink()
    except OSError as error:
        return f"cannot write to --out {folder}: {error.strerror or error}"
    finally:
        for made in missing:  # the deepest first
            try:
                made.rmdir()
            except OSError:
                pass
    return None


def make_folder(folder):
    """The --out folder, made when there is something to write into it."""
    folder.mkdir(parents=True, exist_ok=True)


