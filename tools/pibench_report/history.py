"""scaling-report history: results kept in an SQLite file, and a new result
checked against the machine's own past.

  history add RESULT.json...   store results (each once, however often added)
  history list                 the stored results, by host, program and date
  history show ROW             one row's median over time, as text and a plot
  history check NEW.json       each row of NEW against the last --last results of
                               its fingerprint: host, processor, program release,
                               compiler, OpenMP runtime, sweep, steps (and mode)

The file keeps each result's whole JSON and indexes the fields it queries;
PRAGMA user_version holds its schema's version. check tests NEW's median of
a row against the past results' medians of it: a two-sided t test of one new
value against a sample (a prediction interval), on the logarithms of the
medians, since a sweep's runs vary less among themselves than sweeps do from
one to the next. Its verdict is compare's: a change both significant at
--alpha and at least --min-change in size.
"""

import argparse
import datetime
import hashlib
import json
import math
import os
import re
import sqlite3
import statistics
import sys
from pathlib import Path

from . import compare
from .outputs import make_folder, writable
from .plots import gnuplot_text, run_gnuplot
from .sweeps import BUSY_LOAD, STOLEN_SHARE, TIMES_WELL_S, outliers, row_label, slow_first

PROG = "scaling-report history"
SCHEMA_VERSION = 1
# Fewer past results than this, and the spread of the past cannot be told.
FEWEST_PAST = 3
SCHEMA = """
CREATE TABLE results (
    id INTEGER PRIMARY KEY,
    digest TEXT NOT NULL UNIQUE,
    date TEXT,
    host TEXT,
    processor TEXT,
    program TEXT,
    version TEXT,
    release TEXT,
    compiler TEXT,
    runtime TEXT,
    block_sum TEXT,
    sweep TEXT NOT NULL,
    mode TEXT,
    steps INTEGER NOT NULL,
    rows INTEGER NOT NULL,
    added TEXT NOT NULL,
    document TEXT NOT NULL
);
CREATE INDEX results_by_fingerprint
    ON results (host, processor, release, compiler, runtime, sweep, mode, steps, date);
CREATE INDEX results_by_date ON results (date);
CREATE INDEX results_by_host ON results (host, program, date);
"""
COLUMNS = ("date", "host", "processor", "program", "version", "release", "compiler", "runtime",
           "block_sum", "sweep", "mode", "steps", "rows")
# What makes two results comparable, in the order check names them. The
# release, not the whole version: a build of each commit is compared with the
# builds of the commits before it, which is what a per-commit run asks.
FINGERPRINT = ("host", "processor", "program", "release", "compiler", "runtime", "sweep",
               "mode", "steps")
DATE = re.compile(r"\d{4}-\d\d-\d\d(T\d\d(:\d\d(:\d\d)?)?Z?)?")
PLACEMENT = re.compile(r"pibench-mpi warned of its placement in \d+ of \d+ rows \((.*?)\), whose")


class Refused(Exception):
    """One line: why the history cannot do what was asked."""


def default_db():
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local",
                                                           "share")
    return Path(data) / "pibench" / "history.sqlite"


# -- results ----------------------------------------------------------------------


def program_name(document, sweep):
    if sweep != "threads":
        return "pibench-mpi"
    context = document.get("context") or {}
    return "pibench-mpi" if context.get("fixed_teams") else "pibench"


def read_result(path):
    """(the document, its indexed fields) of a result file, or Refused."""
    try:
        checked = compare.load(path, "result")
    except compare.Refused as error:
        raise Refused(str(error))
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    context = checked["context"] or {}
    program = context.get("program") if isinstance(context.get("program"), dict) else {}
    processor = context.get("processor") if isinstance(context.get("processor"), dict) else {}
    model = processor.get("model") or (document.get("processor") or {}).get("model")
    fields = {
        "date": context.get("date"), "host": context.get("host"), "processor": model,
        "program": program_name(document, checked["sweep"]), "version": program.get("version"),
        "release": release(program.get("version")),
        "compiler": program.get("compiler"), "runtime": program.get("openmp_runtime"),
        "block_sum": program.get("block_sum"), "sweep": checked["sweep"],
        "mode": checked.get("mode", document.get("mode")), "steps": checked["steps"],
        "rows": len(checked["rows"]),
    }
    return document, fields


def release(version):
    """The version without the commit it was built from: "1.0.0 (git 76c3556)" is 1.0.0."""
    if not isinstance(version, str):
        return None
    return version.split(" (", 1)[0]


def digest(document):
    canonical = json.dumps(document, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(canonical.encode()).hexdigest()


# -- the file -----------------------------------------------------------------------


def connect(path, create):
    """The history at path, its schema checked; created when create is set."""
    path = Path(path)
    if not create and not path.exists():
        raise Refused(f"no history at {path}: 'history add' creates it")
    if create:
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise Refused(f"cannot create the folder of {path}: {error.strerror or error}")
    try:
        db = sqlite3.connect(str(path), timeout=60, isolation_level=None)
        # Creating it and reading its version in one write transaction: two
        # processes that start together do not both create it.
        db.execute("BEGIN IMMEDIATE" if create else "BEGIN")
        version = db.execute("PRAGMA user_version").fetchone()[0]
        tables = {name for (name,) in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}
        if version > SCHEMA_VERSION:
            raise Refused(f"{path} has schema version {version}, newer than this "
                          f"scaling-report's {SCHEMA_VERSION}: use a newer scaling-report")
        if version == 0 and tables:
            raise Refused(f"{path} is an SQLite file but not a pibench history (its tables: "
                          f"{', '.join(sorted(tables))})")
        if version == 0:
            if not create:
                raise Refused(f"{path} is an empty SQLite file, not a pibench history")
            for statement in SCHEMA.split(";"):
                if statement.strip():
                    db.execute(statement)
            db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
        elif "results" not in tables:
            raise Refused(f"{path} says schema version {version} but has no results table")
        db.execute("COMMIT")
    except sqlite3.OperationalError as error:
        raise Refused(f"cannot use {path}: {error}")
    except sqlite3.DatabaseError as error:
        raise Refused(f"{path} is not a pibench history: {error}")
    return db


def stored(db, where="", values=()):
    """The stored results matching an SQL condition, oldest first."""
    query = (f"SELECT id, digest, {', '.join(COLUMNS)}, document FROM results "
             f"{'WHERE ' + where if where else ''} ORDER BY date, id")
    names = ("id", "digest", *COLUMNS, "document")
    try:
        return [dict(zip(names, row)) for row in db.execute(query, values)]
    except sqlite3.DatabaseError as error:
        raise Refused(f"cannot read the history: {error}")


# -- add -------------------------------------------------------------------------------


def add(args):
    results = []
    for path in args.results:
        document, fields = read_result(path)
        results.append((path, document, fields))
    db = connect(args.db, create=True)
    added, again = [], []
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    try:
        db.execute("BEGIN IMMEDIATE")
        for path, document, fields in results:
            cursor = db.execute(
                f"INSERT OR IGNORE INTO results (digest, {', '.join(COLUMNS)}, added, document) "
                f"VALUES (?, {', '.join('?' for _ in COLUMNS)}, ?, ?)",
                (digest(document), *(fields[c] for c in COLUMNS), now, json.dumps(document)))
            (added if cursor.rowcount == 1 else again).append(str(path))
        db.execute("COMMIT")
    except sqlite3.DatabaseError as error:
        raise Refused(f"cannot add to {args.db}: {error}")
    total = db.execute("SELECT count(*) FROM results").fetchone()[0]
    print(f"added {len(added)} result(s) to {args.db}, which holds {total}")
    if again:
        print(f"already there, not added again: {', '.join(again)}")
    return 0


# -- list and show ----------------------------------------------------------------------


def date_argument(text):
    if not DATE.fullmatch(text):
        raise argparse.ArgumentTypeError(f"not a date (2026-12-19, 2026-12-19T08:04:19Z): "
                                         f"{text!r}")
    return text


def selection(args):
    """The SQL condition and values of the filters given."""
    where, values = [], []
    for column, value in (("host", args.host), ("program", args.program)):
        if value is not None:
            where.append(f"{column} = ?")
            values.append(value)
    if args.version is not None:
        where.append("substr(version, 1, length(?)) = ?")
        values += [args.version, args.version]
    if args.since is not None:
        where.append("date >= ?")
        values.append(args.since)
    if args.until is not None:
        # A day, or an hour, given whole: all of it.
        where.append("substr(date, 1, length(?)) <= ?")
        values += [args.until, args.until]
    return " AND ".join(where), values


def table(out, heads, texts, right):
    widths = [max(len(h), *(len(t[k]) for t in texts)) if texts else len(h)
              for k, h in enumerate(heads)]

    def line(cells):
        parts = [f"{c:>{w}}" if r else f"{c:<{w}}" for c, w, r in zip(cells, widths, right)]
        return "  ".join(parts).rstrip() + "\n"

    out.write(line(heads))
    for t in texts:
        out.write(line(t))


def text(value):
    return "-" if value is None else str(value)


def mode_text(mode):
    """A weak sweep says so; strong is the default, unsaid."""
    return f" ({mode})" if mode not in (None, "strong") else ""


def list_results(args):
    db = connect(args.db, create=False)
    where, values = selection(args)
    found = stored(db, where, values)
    texts = [(str(r["id"]), text(r["date"]), text(r["host"]), text(r["program"]),
              text(r["version"]), text(r["sweep"]) + mode_text(r["mode"]),
              str(r["steps"]), str(r["rows"])) for r in found]
    table(sys.stdout, ("id", "date", "host", "program", "version", "sweep", "steps", "rows"),
          texts, (True, False, False, False, False, False, True, True))
    print(f"{len(found)} result(s)")
    return 0


def row_key(sweep, text_key):
    """ROW as the sweep's rows name it: a count, or a layout such as '2 x 4'."""
    if sweep == "layouts":
        return re.sub(r"\s*x\s*", " x ", text_key.strip()) if text_key != "no MPI" else text_key
    try:
        return int(text_key)
    except ValueError:
        raise Refused(f"a {sweep} sweep's rows are counts: {text_key!r} is not one")


def find_row(document, sweep, key):
    for row in document.get("results", []):
        if row.get(compare.KEYS[sweep]) == key:
            return row
    return None


def one_kind(found, column, option):
    kinds = sorted({str(r[column]) for r in found})
    if len(kinds) > 1:
        raise Refused(f"the results chosen hold {len(kinds)} {column} values ({', '.join(kinds)}): "
                      f"choose one with {option}")


def show(args):
    complaint = writable(args.out)
    if complaint:
        raise Refused(complaint)
    db = connect(args.db, create=False)
    where, values = selection(args)
    for column in ("sweep", "steps"):
        value = getattr(args, column)
        if value is not None:
            where = (where + " AND " if where else "") + f"{column} = ?"
            values = [*values, value]
    found = stored(db, where, values)
    if not found:
        raise Refused("no stored result matches")
    one_kind(found, "sweep", "--sweep")
    one_kind(found, "steps", "--steps")
    sweep = found[0]["sweep"]
    key = row_key(sweep, args.row)
    series = []
    for r in found:
        row = find_row(json.loads(r["document"]), sweep, key)
        if row is not None and row.get("times"):
            series.append((r, row, statistics.median(row["times"]), doubts(row, sweep,
                           json.loads(r["document"]))))
    title = compare.KEYS[sweep]
    if not series:
        raise Refused(f"no stored result has the row {title} {compare.key_text(sweep, key)}")
    print(f"{title} {compare.key_text(sweep, key)} of the {sweep} sweep, {found[0]['steps']} "
          f"steps: its median over time")
    texts = [(text(r["date"]), text(r["host"]), text(r["version"]), str(len(row["times"])),
              f"{m:.3f}", "; ".join(d)) for r, row, m, d in series]
    table(sys.stdout, ("date", "host", "version", "runs", "median s", "doubts"), texts,
          (False, False, False, True, True, False))
    complaint = plot_series(args.out / "history.png", series, sweep, key, found[0]["steps"])
    if complaint:
        print(f"{PROG}: {complaint}", file=sys.stderr)
    return 0


def plot_series(path, series, sweep, key, steps):
    """The medians over time, a line per host and version; doubtful ones ringed."""
    try:
        make_folder(path.parent)
    except OSError as error:
        return f"cannot write to --out {path.parent}: {error.strerror or error}"
    groups = {}
    for r, row, m, d in series:
        groups.setdefault(f"{text(r['host'])}, {text(r['version'])}", []).append(
            f"{r['date'] or '1970-01-01T00:00:00Z'} {m} {min(row['times'])} {max(row['times'])} "
            f"{1 if d else 0}")
    blocks, plots = [], []
    for k, (label, lines) in enumerate(groups.items()):
        blocks.append(f"$s{k} << EOD\n" + "\n".join(lines) + "\nEOD")
        plots.append(f"$s{k} using 1:2:3:4 with yerrorlines pointtype 7 "
                     f"title {gnuplot_text(label)}")
        plots.append(f"$s{k} using 1:($5 > 0 ? $2 : NaN) with points pointtype 6 pointsize 2.5 "
                     "lc rgb 'black' " + ("title 'left out by check: short or doubtful'"
                                          if k == 0 else "notitle"))
    title = (f"pibench {steps} steps, {sweep} sweep: {compare.KEYS[sweep]} "
             f"{compare.key_text(sweep, key)}, median run time over time")
    return run_gnuplot(f"""
set terminal pngcairo size 860,600 noenhanced
set output {gnuplot_text(str(path))}
set title {gnuplot_text(title)}
set xdata time
set timefmt '%Y-%m-%dT%H:%M:%SZ'
set format x "%m-%d\\n%H:%M"
set xlabel 'date (UTC)'
set ylabel 'median seconds (bars: min to max)'
set yrange [0:*]
set key bottom right
set grid
{chr(10).join(blocks)}
plot {', '.join(plots)}
""")


# -- check --------------------------------------------------------------------------------


def machine_doubts(document):
    """The sweep's trust warnings about the whole machine, which hold for every
    row: a busy machine (the 15-minute load), a host taking its time (steal)."""
    found = []
    loads = document.get("load_15min") or {}
    busy = [load for load in (loads.get("before"), loads.get("after"))
            if compare.is_count(load) or isinstance(load, float)]
    if busy and max(busy) >= BUSY_LOAD:
        found.append(f"busy machine (15-minute load {max(busy):.2f})")
    steal = (document.get("context") or {}).get("steal")
    if isinstance(steal, (int, float)) and steal >= STOLEN_SHARE:
        found.append(f"steal time {steal:.0%}")
    return found


def doubts(row, sweep, document):
    """Why a row's median is not to be trusted, in words; none when it is: a
    short team, the sweep's trust warnings that name the row (as the row
    keeps them, or for an older result found again from its times), its
    placement warnings, and the warnings about the whole machine."""
    found = ["short team"] if compare.short(row) else []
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
            match = PLACEMENT.match(warning) if isinstance(warning, str) else None
            if match and label in match.group(1).split(", "):
                found.append("pibench-mpi warned of its placement")
    if sweep == "layouts" and row.get("warnings"):
        found.append("pibench-mpi warned of its placement")
    return found + machine_doubts(document)


def t_p_value(value, sample):
    """Two-sided: how likely a new draw lies as far from the sample's mean as
    value does, by Student's t with len(sample) - 1 degrees of freedom."""
    from scipy.stats import t
    n = len(sample)
    mean, spread = statistics.fmean(sample), statistics.stdev(sample)
    if spread == 0:
        return 1.0 if value == mean else 0.0
    score = (value - mean) / (spread * math.sqrt(1 + 1 / n))
    return float(2 * t.sf(abs(score), n - 1))


def checked_rows(new, new_document, past, alpha, min_change):
    sweep = new["sweep"]
    rows = []
    for key, row in ((r.get(compare.KEYS[sweep]), r) for r in new_document["results"]):
        entry = {"key": key, "new_median_s": statistics.median(row["times"]), "past_used": 0,
                 "past_median_s": None, "change": None, "p_value": None, "verdict": None,
                 "left_out": None}
        rows.append(entry)
        doubt = doubts(row, sweep, new_document)
        if doubt:
            entry["left_out"] = "; ".join(doubt)
            continue
        medians = []
        for document in past:
            old = find_row(document, sweep, key)
            if old is not None and old.get("times") and not doubts(old, sweep, document):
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
        entry["verdict"] = compare.verdict(entry["change"], entry["p_value"], alpha, min_change)
    return rows


def fingerprint_text(fields):
    mode = mode_text(fields["mode"])
    return (f"host {text(fields['host'])}, {text(fields['processor'])}, "
            f"{fields['program']} {text(fields['release'])}, {text(fields['compiler'])}, "
            f"{text(fields['runtime'])}, {fields['sweep']} sweep{mode}, {fields['steps']} steps")


def check(args):
    try:
        from scipy.stats import t  # noqa: F401
    except ImportError:
        raise Refused(f"check needs scipy for its t test, which {sys.executable} cannot "
                      "import: install Debian's python3-scipy (apt-get install python3-scipy)")
    document, fields = read_result(args.new)
    if fields["host"] is None or fields["date"] is None:
        raise Refused(f"{args.new} has no context (host, date, build): it cannot be matched "
                      "with past results")
    db = connect(args.db, create=False)
    where = " AND ".join(f"{c} IS ?" for c in FINGERPRINT) + " AND date <= ? AND digest != ?"
    values = [fields[c] for c in FINGERPRINT] + [fields["date"], digest(document)]
    matching = stored(db, where, values)
    past = matching[-args.last:]
    if len(past) < FEWEST_PAST:
        raise Refused(f"{len(past)} past result(s) of this fingerprint in {args.db} "
                      f"({fingerprint_text(fields)}); check needs at least {FEWEST_PAST}")
    past_documents = [json.loads(r["document"]) for r in past]
    rows = checked_rows(fields, document, past_documents, args.alpha, args.min_change / 100)
    sweep = fields["sweep"]
    print(f"new: {args.new} ({fields['date']})")
    print(f"fingerprint: {fingerprint_text(fields)}")
    print(f"past: {len(past)} result(s) of it, {past[0]['date']} to {past[-1]['date']}"
          + (f" (the last {len(past)} of {len(matching)})" if len(matching) > len(past) else ""))
    print()
    texts = []
    for r in rows:
        texts.append((compare.key_text(sweep, r["key"]), compare.number(r["past_median_s"], ".3f"),
                      f"{r['new_median_s']:.3f}",
                      "-" if r["change"] is None else f"{r['change']:+.1%}",
                      compare.number(r["p_value"], ".3g"), str(r["past_used"]),
                      r["verdict"] or f"left out: {r['left_out']}"))
    table(sys.stdout, (compare.KEYS[sweep], "past median s", "new median s", "change",
                       "p-value", "past used", "verdict"), texts,
          (True, True, True, True, True, True, False))
    print(f"a verdict needs p < {args.alpha:g} and a change of {args.min_change:g}% or more; "
          "past median: the geometric mean of the past results' medians")
    crossed = [r for r in rows if compare.crosses(r["verdict"], r["change"], args.fail_above)]
    sys.stdout.flush()
    for r in crossed:
        name = f"{compare.KEYS[sweep]} {compare.key_text(sweep, r['key'])}"
        print(f"{PROG}: {compare.crossing_line(name, r['change'], r['p_value'], args.fail_above)}",
              file=sys.stderr)
    return 1 if crossed else 0


# -- the command line -------------------------------------------------------------------------


def main(argv):
    parser = argparse.ArgumentParser(
        prog=PROG, description="Keep results in an SQLite file, and check a new result "
                               "against the machine's own past.")
    db_option = argparse.ArgumentParser(add_help=False)
    db_option.add_argument("--db", type=Path, default=default_db(),
                           help=f"the history file (default: {default_db()}, under "
                                "$XDG_DATA_HOME when set)")
    filters = argparse.ArgumentParser(add_help=False)
    filters.add_argument("--host", help="results of this host only")
    filters.add_argument("--program", choices=("pibench", "pibench-mpi"),
                         help="results of this program only")
    filters.add_argument("--version", help="results of program versions that begin so")
    filters.add_argument("--since", type=date_argument, help="results of this date or later")
    filters.add_argument("--until", type=date_argument,
                         help="results of this date or earlier (a day: all of it)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    adding = commands.add_parser("add", parents=[db_option], help="store results")
    adding.add_argument("results", type=Path, nargs="+", metavar="RESULT.json")
    commands.add_parser("list", parents=[db_option, filters], help="list the stored results")
    showing = commands.add_parser("show", parents=[db_option, filters],
                                  help="one row's median over time, and history.png")
    showing.add_argument("row", metavar="ROW",
                         help="the row: a thread or rank count, or a layout such as '2 x 4'")
    showing.add_argument("--sweep", choices=compare.SWEEPS, help="results of this sweep only")
    showing.add_argument("--steps", type=int, help="results of this step count only")
    showing.add_argument("--out", type=Path, default=Path("."),
                         help="folder for history.png (default: .)")
    checking = commands.add_parser("check", parents=[db_option],
                                   help="each row of a new result against its past")
    checking.add_argument("new", type=Path, metavar="NEW.json")
    checking.add_argument("--last", type=int, default=10, metavar="N",
                          help="compare with the last N results of the fingerprint "
                               "(default: 10; at least 3 are needed)")
    checking.add_argument("--alpha", type=compare.fraction, default=0.05,
                          help="the significance level (default: 0.05)")
    checking.add_argument("--min-change", type=compare.percent, default=compare.MIN_CHANGE * 100,
                          metavar="PCT", help="the smallest change, in percent, that is a verdict "
                                              f"(default: {compare.MIN_CHANGE * 100:g})")
    checking.add_argument("--fail-above", type=compare.percent, default=None, metavar="PCT",
                          help="exit with status 1 when a row is slower by more than PCT percent")
    args = parser.parse_args(argv)
    if getattr(args, "last", FEWEST_PAST) < FEWEST_PAST:
        parser.error(f"--last: at least {FEWEST_PAST}")
    try:
        return {"add": add, "list": list_results, "show": show, "check": check}[args.command](args)
    except Refused as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
