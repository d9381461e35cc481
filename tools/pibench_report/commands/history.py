"""scaling-report history: results kept in an SQLite file, and a new result
checked against the machine's own past.

  history add RESULT.json...   store results (each once, however often added)
  history list                 the stored results, by host, program and date
  history show ROW             one row's median over time, as text and a plot
  history check NEW.json       each row of NEW against the last --last results of
                               its fingerprint: host, processor, program release,
                               compiler, OpenMP runtime, sweep, steps (and mode)
"""

import argparse
import json
import re
import statistics
import sys
from pathlib import Path

from .. import history, result, store
from ..doubts import row_doubts
from ..export import files, gnuplot, text
from ..options import date_argument, verdict_options
from ..verdict import fail_above

PROG = "scaling-report history"


def read(path):
    """(the document, its indexed fields) of a result file, or Refused."""
    checked = result.read(path, "result")
    return checked["document"], store.fields(checked)


def add(args):
    results = []
    for path in args.results:
        document, found = read(path)
        results.append((path, document, found))
    db = store.connect(args.db, create=True)
    added, again = store.add(db, args.db, results)
    print(f"added {len(added)} result(s) to {args.db}, which holds {store.count(db)}")
    if again:
        print(f"already there, not added again: {', '.join(again)}")
    return 0


def filtered(db, args, *extra):
    """The stored results that the filters of args choose, and (column,
    value) pairs more."""
    where, values = store.selection(args.host, args.program, args.version, args.since,
                                    args.until)
    for column, value in extra:
        if value is not None:
            where = (where + " AND " if where else "") + f"{column} = ?"
            values = [*values, value]
    return store.stored(db, where, values)


def list_results(args):
    found = filtered(store.connect(args.db, create=False), args)
    text.print_results(sys.stdout, found)
    print(f"{len(found)} result(s)")
    return 0


def row_key(sweep, text_key):
    """ROW as the sweep's rows name it: a count, or a layout such as '2 x 4'."""
    if sweep == "layouts":
        return re.sub(r"\s*x\s*", " x ", text_key.strip()) if text_key != "no MPI" else text_key
    try:
        return int(text_key)
    except ValueError:
        raise result.Refused(f"a {sweep} sweep's rows are counts: {text_key!r} is not one")


def one_kind(found, column, option):
    kinds = sorted({str(r[column]) for r in found})
    if len(kinds) > 1:
        raise result.Refused(f"the results chosen hold {len(kinds)} {column} values "
                             f"({', '.join(kinds)}): choose one with {option}")


def show(args):
    complaint = files.writable(args.out)
    if complaint:
        raise result.Refused(complaint)
    found = filtered(store.connect(args.db, create=False), args, ("sweep", args.sweep),
                     ("steps", args.steps))
    if not found:
        raise result.Refused("no stored result matches")
    one_kind(found, "sweep", "--sweep")
    one_kind(found, "steps", "--steps")
    sweep = found[0]["sweep"]
    key = row_key(sweep, args.row)
    series = []
    for r in found:
        document = json.loads(r["document"])
        row = result.find_row(document, sweep, key)
        if row is not None and row.get("times"):
            series.append((r, row, statistics.median(row["times"]),
                           row_doubts(row, sweep, document)))
    title = result.KEYS[sweep]
    if not series:
        raise result.Refused(f"no stored result has the row {title} "
                             f"{result.key_text(sweep, key)}")
    print(f"{title} {result.key_text(sweep, key)} of the {sweep} sweep, {found[0]['steps']} "
          f"steps: its median over time")
    text.print_series(sys.stdout, series)
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        complaint = gnuplot.plot_history(args.out / "history.png", series, sweep, key,
                                         found[0]["steps"])
    except OSError as error:
        complaint = f"cannot write to --out {args.out}: {error.strerror or error}"
    if complaint:
        print(f"{PROG}: {complaint}", file=sys.stderr)
    return 0


def check(args):
    document, found = read(args.new)
    if found["host"] is None or found["date"] is None:
        raise result.Refused(f"{args.new} has no context (host, date, build): it cannot be "
                             "matched with past results")
    db = store.connect(args.db, create=False)
    matching = store.of_fingerprint(db, found, found["date"], store.digest(document))
    past = matching[-args.last:]
    if len(past) < history.FEWEST_PAST:
        raise result.Refused(f"{len(past)} past result(s) of this fingerprint in {args.db} "
                             f"({history.fingerprint_text(found)}); check needs at least "
                             f"{history.FEWEST_PAST}")
    rows = history.checked_rows(found["sweep"], document,
                                [json.loads(r["document"]) for r in past], args.alpha,
                                args.min_change / 100)
    print(f"new: {args.new} ({found['date']})")
    print(f"fingerprint: {history.fingerprint_text(found)}")
    print(f"past: {len(past)} result(s) of it, {past[0]['date']} to {past[-1]['date']}"
          + (f" (the last {len(past)} of {len(matching)})" if len(matching) > len(past) else ""))
    print()
    text.print_checked(sys.stdout, found["sweep"], rows, args.min_change / 100)
    print(f"slower or faster: the interval lies beyond zero and the change is "
          f"{args.min_change:g}% or more; no change: the interval lies inside "
          f"\u00b1{args.min_change:g}%; the rows share alpha {args.alpha:g} (Holm's method); "
          "the interval: where the new median would fall among the past's, by Student's t on "
          "their logarithms; past median: the geometric mean of the past results' medians")
    sys.stdout.flush()
    return fail_above(rows, found["sweep"], args.fail_above, PROG)


def parser():
    parser = argparse.ArgumentParser(
        prog=PROG, description="Keep results in an SQLite file, and check a new result "
                               "against the machine's own past.")
    db_option = argparse.ArgumentParser(add_help=False)
    db_option.add_argument("--db", type=Path, default=store.default_db(),
                           help=f"the history file (default: {store.default_db()}, under "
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
    showing.add_argument("--sweep", choices=result.SWEEPS, help="results of this sweep only")
    showing.add_argument("--steps", type=int, help="results of this step count only")
    showing.add_argument("--out", type=Path, default=Path("."),
                         help="folder for history.png (default: .)")
    checking = commands.add_parser("check", parents=[db_option],
                                   help="each row of a new result against its past")
    checking.add_argument("new", type=Path, metavar="NEW.json")
    checking.add_argument("--last", type=int, default=10, metavar="N",
                          help="compare with the last N results of the fingerprint "
                               f"(default: 10; at least {history.FEWEST_PAST} are needed)")
    verdict_options(checking)
    return parser


def main(argv):
    commands = parser()
    args = commands.parse_args(argv)
    if getattr(args, "last", history.FEWEST_PAST) < history.FEWEST_PAST:
        commands.error(f"--last: at least {history.FEWEST_PAST}")
    try:
        return {"add": add, "list": list_results, "show": show, "check": check}[args.command](args)
    except result.Refused as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 2
