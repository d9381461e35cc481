"""The result document a sweep writes (scaling.json, layouts.json): the one
place that builds it, writes it, reads it back and checks it, and that says
what its rows are: their keys, labels and short teams, and the sweep's kind."""

import json
import math
import statistics

from .export import jsonfile

SWEEPS = ("threads", "ranks", "layouts")
# The row field that names a row in each kind of sweep.
KEYS = {"threads": "threads", "ranks": "ranks", "layouts": "layout"}
# Run settings kept beside the context: files without a context still have them.
SETTINGS = ("repeat", "launcher", "capacity", "pin", "processors_per_host")

# The rows' columns, as the CSV has them.
COLUMNS = ["threads", "team", "median_s", "min_s", "max_s", "speedup", "efficiency",
           "capacity_s", "capacity_speedup", "runtime_overhead", "bound_s", "of_bound"]
RANK_COLUMNS = ["ranks", "threads", "team", "median_s", "min_s", "max_s", "speedup",
                "efficiency", "bound_s", "of_bound"]
# A weak sweep's rows each run their own steps, and have a weak efficiency
# where a strong one has its speedup and efficiency.
WEAK_COLUMNS = ["threads", "steps", "team", "median_s", "min_s", "max_s", "weak_efficiency",
                "capacity_s", "capacity_efficiency", "runtime_overhead", "bound_s", "of_bound"]
WEAK_RANK_COLUMNS = ["ranks", "threads", "steps", "team", "median_s", "min_s", "max_s",
                     "weak_efficiency", "bound_s", "of_bound"]
LAYOUT_COLUMNS = ["layout", "ranks", "threads", "teams", "median_s", "min_s", "max_s",
                  "relative_speed", "warnings", "bound_s", "of_bound"]


class Refused(Exception):
    """A reason, in one line, why a result cannot be used."""


def columns(sweep, weak):
    if sweep == "layouts":
        return LAYOUT_COLUMNS
    if sweep == "ranks":
        return WEAK_RANK_COLUMNS if weak else RANK_COLUMNS
    return WEAK_COLUMNS if weak else COLUMNS


# -- rows ---------------------------------------------------------------------------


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


def row_label(row, sweep):
    """A row as the sweep's warnings name it: 4 thread(s), 2 rank(s), 2 x 4."""
    if sweep == "layouts":
        return row["layout"]
    return f"{row['ranks']} rank(s)" if sweep == "ranks" else f"{row['threads']} thread(s)"


def key_text(sweep, key):
    return str(key) if sweep != "layouts" else key


def find_row(document, sweep, key):
    for row in document.get("results", []):
        if row.get(KEYS[sweep]) == key:
            return row
    return None


def program_name(document, sweep):
    """The program whose runs the rows time."""
    if sweep != "threads":
        return "pibench-mpi"
    context = document.get("context") or {}
    return "pibench-mpi" if context.get("fixed_teams") else "pibench"


# -- writing ----------------------------------------------------------------------------


def sweep_document(run, rows, row_columns):
    """The document of a sweep: its settings and context (run), then its rows
    with their columns, their runs, and why their times are in doubt."""
    document = dict(run)
    # Beyond the CSV's columns: each row's steps and serial fraction, where the sweep has them.
    extra = [c for c in ("steps", "serial_fraction") if c not in row_columns and c in rows[0]]
    document["results"] = [{**{c: r[c] for c in row_columns + extra}, "short": r["short"],
                            **({"best": r["best"]} if "best" in r else {}),
                            # Why the row's times are in doubt, and which figures
                            # the warnings mark.
                            "doubts": r.get("doubts", []), "marked": r.get("marked", []),
                            "times": r["times"],
                            **({"capacity_times": r["capacity_times"]}
                               if "capacity_times" in r else {}),
                            # What the runs said beyond their teams, and how
                            # compare --run ran them.
                            **{k: r[k] for k in ("notes", "interleaving") if k in r}}
                           for r in rows]
    return document


def write(path, document):
    jsonfile.write(path, document)


# -- reading -------------------------------------------------------------------------------


def read(path, side):
    """The result in path, checked enough that nothing later trips on it
    (see check), with the document itself under "document"."""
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
    return check(document, path, side)


def check(document, path, side):
    """A document as the comparisons read it: its sweep, mode, steps,
    context, settings, warnings, pairing, and its rows by key, each with its
    times, median, short flag, team (or teams) and threads asked, and doubts;
    Refused where it is not a result."""
    foreign = f"{side} {path} is not a scaling-report result"
    if not isinstance(document, dict) or not isinstance(document.get("results"), list):
        raise Refused(f"{foreign}: it has no list of results")
    steps = document.get("steps")
    # pibench-mpi's step counts are signed 64-bit: SQLite's integers too.
    if not is_count(steps) or not 0 <= steps < 2**63:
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
        good_key = (isinstance(key, str) and key) if sweep == "layouts" else is_count(key)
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
        interleaving = row.get("interleaving")
        teams = row.get("teams")
        by_key[key] = {"key": key, "times": [float(t) for t in times],
                       "median": statistics.median(times), "short": short(row),
                       # The team that ran (each rank's, in a layout) and the
                       # threads asked, where the row says: what a short row's
                       # line names.
                       "team": row.get("team") if is_count(row.get("team")) else None,
                       "teams": teams if isinstance(teams, list) and teams
                       and all(is_count(t) for t in teams) else None,
                       "threads": row.get("threads") if is_count(row.get("threads")) else None,
                       "doubts": [d for d in doubts if isinstance(d, str)]
                       if isinstance(doubts, list) else [],
                       "interleaving": interleaving if isinstance(interleaving, dict) else {},
                       # The machine's bound on the row, where the sweep measured it.
                       **{name: row[name] if isinstance(row.get(name), (int, float)) else None
                          for name in ("bound_s", "of_bound")}}
    warnings = document.get("warnings")
    pairing = document.get("interleaved")
    return {"path": str(path), "sweep": sweep, "mode": mode, "steps": steps, "context": context,
            "settings": settings(document, sweep), "rows": by_key,
            "warnings": [w for w in warnings if isinstance(w, str)]
            if isinstance(warnings, list) else [],
            "interleaved": pairing if isinstance(pairing, dict) else None,
            "document": document}


def settings(document, sweep):
    """The run settings outside the context, flattened like it."""
    found = {name: document[name] for name in SETTINGS if name in document}
    if sweep == "ranks":
        per_rank = {r.get("threads") for r in document["results"] if is_count(r.get("threads"))}
        if len(per_rank) == 1:
            found["threads_per_rank"] = per_rank.pop()
    return found
