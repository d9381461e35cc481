"""scaling-report history: results kept in an SQLite file, and a new result
checked against the machine's own past.

  history add RESULT.json...   store results (each once, however often added)
  history list                 the stored results, by host, program and date
  history show ROW             one row's median over time, as text and a plot
  history check NEW.json       each row of NEW against the last --last results of
                               its fingerprint: host, processor, program release,
                               compiler, OpenMP runtime, sweep, steps (and mode)
  history changes              where each row's series of a fingerprint changed
"""

import argparse
import json
import os
import re
import statistics
import sys
from pathlib import Path

from .. import compare as compare_rows, context, history, interleave, plan as plans, result, \
    store
from ..doubts import row_doubts, unjudged
from ..export import files, gnuplot, jsonfile, text
from ..options import date_argument, fraction, percent, positive_seconds, tool_name, \
    verdict_options
from ..runner import COULD_NOT_RUN, InterleavedRunner, ReportError
from ..verdict import FASTER, INCONCLUSIVE, MIN_CHANGE, SLOWER, fail_above, verdict_text

PROG = "scaling-report history"
# A change point is called at this level, each: a nightly series is split
# again every night, and a false change costs a site a search.
CHANGE_ALPHA = 0.01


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
                           row_doubts(row, sweep, document), unjudged(row, sweep, document)))
    title = result.KEYS[sweep]
    if not series:
        raise result.Refused(f"no stored result has the row {title} "
                             f"{result.key_text(sweep, key)}")
    print(f"{title} {result.key_text(sweep, key)} of the {sweep} sweep, {found[0]['steps']} "
          f"steps: its median over time")
    text.print_series(sys.stdout, series)
    # Where each fingerprint's series of the row changed, marked on the plot.
    marked = []
    groups = {}
    for record in found:
        groups.setdefault(tuple(record[c] for c in store.FINGERPRINT), []).append(record)
    for records in groups.values():
        results = [(record, json.loads(record["document"])) for record in records]
        for found_series in history.series_changes(results, sweep, CHANGE_ALPHA, MIN_CHANGE,
                                                   [key]):
            for change in found_series["changes"]:
                marked.append(change["date"])
                print(f"changed {change['change']:+.1%} ({change['change_low']:+.1%}.."
                      f"{change['change_high']:+.1%}) from {change['date']}, version "
                      f"{change['version']} ('history changes' says what changed with it)")
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        complaint = gnuplot.plot_history(args.out / "history.png", series, sweep, key,
                                         found[0]["steps"], marked)
    except OSError as error:
        complaint = f"cannot write to --out {args.out}: {error.strerror or error}"
    if complaint:
        print(f"{PROG}: {complaint}", file=sys.stderr)
    return 0


def changes(args):
    """Where each series of the history changed: by fingerprint, each row's
    changes, with the first result after each and the context that changed."""
    found = filtered(store.connect(args.db, create=False), args)
    groups = {}
    for record in found:
        groups.setdefault(tuple(record[c] for c in store.FINGERPRINT), []).append(record)
    every = []
    for records in groups.values():
        fingerprint = dict(zip(store.FINGERPRINT, (records[0][c] for c in store.FINGERPRINT)))
        sweep = fingerprint["sweep"]
        results = [(record, json.loads(record["document"])) for record in records]
        print(f"{history.fingerprint_text(fingerprint)}: {len(results)} result(s), "
              f"{records[0]['date']} to {records[-1]['date']}")
        for series in history.series_changes(results, sweep, args.alpha, args.min_change / 100):
            name = f"{result.KEYS[sweep]} {result.key_text(sweep, series['key'])}"
            needed = 2 * history.MIN_SEGMENT
            if series["results"] < needed:
                print(f"  {name}: {series['results']} result(s), too few to split: a change "
                      f"needs {history.MIN_SEGMENT} on each side, {needed} in all")
                continue
            if not series["changes"]:
                # Not "no change": a noisy series may hide a step that is there.
                print(f"  {name}: no change found over {series['results']} result(s)")
            for change in series["changes"]:
                print(f"  {name}: changed {change['change']:+.1%} "
                      f"({change['change_low']:+.1%}..{change['change_high']:+.1%}, "
                      f"p = {change['p_value']:.3g}) from result {change['at'] + 1} of "
                      f"{series['results']}, {change['date']}, version {change['version']}")
                if change["context"]:
                    print("    context: " + "; ".join(
                        (f"the 1-minute load {a:g} \u2192 {b:g} (medians, each side)"
                         if field == "load" else
                         f"steal {a:.0%} \u2192 {b:.0%} (medians, each side)"
                         if field == "steal" else
                         f"{field} {text.value_text(a)} \u2192 {text.value_text(b)}")
                        for field, (a, b) in change["context"].items()))
                every.append({"fingerprint": history.fingerprint_text(fingerprint),
                              **{k: change[k] for k in ("key", "date", "version", "change",
                                                        "change_low", "change_high",
                                                        "p_value", "context")}})
    if not groups:
        print("no stored result matches")
    if args.json is not None:
        try:
            jsonfile.write(args.json, {"changes": every})
        except OSError as error:
            raise result.Refused(f"cannot write {args.json}: {error.strerror or error}")
    return 0


# A check that could judge no row, under --fail-above: a gate that passes
# unseen otherwise.
NOTHING_JUDGED = 4


def check(args, runner_of=InterleavedRunner, machine=context.readings):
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
    # Before anything is said: a confirmation needs the new result's program.
    program = program_of(document) if args.confirm is not None else None
    past_documents = [json.loads(r["document"]) for r in past]
    rows = history.checked_rows(found["sweep"], document, past_documents, args.alpha,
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
    for note in history.machine_notes(document, past_documents):
        print(note)
    if args.confirm is not None:
        confirm(args, document, program, found, rows, runner_of, machine)
    print(history.summary(rows))
    sys.stdout.flush()
    if args.fail_above is not None and not any(r["verdict"] for r in rows):
        print(f"{PROG}: no row could be judged, so --fail-above cannot pass: see why each was "
              "left out", file=sys.stderr)
        return NOTHING_JUDGED
    return fail_above(rows, found["sweep"], args.fail_above, PROG)


def confirm(args, document, program, found, rows, runner_of, machine):
    """--confirm BASE: the rows the past would call slower or faster, or
    leaves inconclusive, run again, BASE against the new result's own
    program, their runs interleaved (compare --run's): its verdicts replace
    the past's."""
    doubted = [r for r in rows if r["verdict"] in (SLOWER, FASTER, INCONCLUSIVE)]
    if not doubted:
        print("confirm: no row to confirm: none was slower, faster or inconclusive")
        return
    sweep = found["sweep"]
    words, flag = confirm_words(document, sweep, [r["key"] for r in doubted])
    keys = ", ".join(result.key_text(sweep, r["key"]) for r in doubted)
    print(f"confirm: {result.KEYS[sweep]} {keys}, {args.confirm} against {program}, their runs "
          "interleaved until each row is decided:")
    programs = {"base": args.confirm, "new": program}
    plan = interleave.plan_of(words, flag, args.confirm, None)
    commands = {side: plans.command_text([*words, flag, programs[side]]) for side in programs}
    options = {"order": "alternate", "seed": None, "alpha": args.alpha,
               "min_change": args.min_change / 100, "budget": args.budget, "duet": False}
    try:
        checked = interleave.run(plan, programs, args.out, options, runner_of, machine, commands)
    except ReportError as error:
        raise ReportError(f"the confirmation could not run: {error}")
    except OSError as error:
        raise result.Refused(f"cannot write into --out {args.out}: {error.strerror or error}")
    found_pairs = compare_rows.comparison(checked["base"], checked["new"], args.alpha,
                                          args.min_change / 100)
    text.print_comparison(sys.stdout, found_pairs, INCONCLUSIVE)
    by_key = {r["key"]: r for r in found_pairs["rows"]}
    for r in doubted:
        pair = by_key.get(r["key"])
        if pair is None:
            continue
        r.update({k: pair[k] for k in ("change", "change_low", "change_high", "level",
                                       "p_value", "verdict")}, confirmed=True)
    print("confirmed, from interleaved runs: " + "; ".join(
        f"{result.KEYS[sweep]} {result.key_text(sweep, r['key'])} "
        f"{verdict_text(r['verdict'], args.min_change / 100)}" for r in doubted))


def program_of(document):
    """The new result's own program, where it still is; a ReportError where it
    is gone (a program that cannot run)."""
    path = ((document.get("context") or {}).get("program") or {}).get("path")
    if not isinstance(path, str) or not path:
        raise result.Refused("the new result records no program to confirm it with")
    where = Path(os.path.expanduser(path))
    if not (where.is_file() and os.access(where, os.X_OK)):
        if not where.is_absolute():
            # A sweep records a program under its folder relative to that folder.
            raise ReportError(f"the new result's program {path} is recorded relative to the "
                              "folder its sweep ran in, and is not under this one: run the "
                              "check from there")
        raise ReportError(f"the new result's program {path} is gone, so its rows cannot be "
                          "confirmed: keep the build, or check without --confirm")
    return str(where)


def confirm_words(document, sweep, keys):
    """The sweep options that run the new result's own sweep again, for the
    rows of keys alone; and the option its program takes."""
    context = document.get("context") or {}
    words = ["--steps", str(document["steps"])]
    if document.get("mode") == "weak":
        words.append("--weak")
    if sweep == "layouts":
        words += ["--layouts", str(document.get("processors_per_host"))]
    elif sweep == "ranks":
        per_rank = {r.get("threads") for r in document["results"]}
        words += ["--ranks", ",".join(map(str, keys)), "--threads", str(per_rank.pop())]
    else:
        words += ["--threads", ",".join(map(str, keys)), "--no-capacity"]
        if context.get("fixed_teams"):
            words.append("--fixed-teams")
    if sweep != "threads":
        launcher = document.get("launcher") or context.get("launcher")
        if launcher:
            words += ["--launcher", launcher]
        if context.get("dynamic"):
            words.append("--dynamic")
    flag = "--pibench-mpi" if sweep != "threads" or context.get("fixed_teams") else "--pibench"
    return words, flag


def parser():
    parser = argparse.ArgumentParser(
        prog=f"{tool_name()} history",
        description="Keep results in an SQLite file, and check a new result "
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
    changing = commands.add_parser("changes", parents=[db_option, filters],
                                   help="where each series of results changed")
    changing.add_argument("--alpha", type=fraction, default=CHANGE_ALPHA,
                          help="the significance level of each change's test (default: "
                               f"{CHANGE_ALPHA:g})")
    changing.add_argument("--min-change", type=percent, default=MIN_CHANGE * 100, metavar="PCT",
                          help="the least change, in percent, that is reported "
                               f"(default: {MIN_CHANGE * 100:g})")
    changing.add_argument("--json", type=Path, default=None, metavar="FILE",
                          help="write the changes there too")
    checking = commands.add_parser("check", parents=[db_option],
                                   help="each row of a new result against its past")
    checking.add_argument("new", type=Path, metavar="NEW.json")
    checking.add_argument("--last", type=int, default=10, metavar="N",
                          help="compare with the last N results of the fingerprint "
                               f"(default: 10; at least {history.FEWEST_PAST} are needed)")
    checking.add_argument("--confirm", metavar="BASE", default=None,
                          help="run BASE (a build the site keeps) and the new result's own "
                               "program, interleaved as compare --run runs them, for the rows "
                               "that would be slower, faster or inconclusive; their verdicts "
                               "are the check's")
    checking.add_argument("--budget", type=positive_seconds, default=600.0, metavar="SECONDS",
                          help="with --confirm: the seconds its runs may take (default: 600)")
    checking.add_argument("--out", type=Path, default=Path("confirm"),
                          help="with --confirm: the folder of its results and comparison "
                               "(default: confirm)")
    verdict_options(checking)
    return parser


def main(argv, runner_of=InterleavedRunner, machine=context.readings):
    """The history command of argv; check --confirm runs its programs with
    runner_of's runner and reads the machine with machine() (tests give
    their own)."""
    commands = parser()
    args = commands.parse_args(argv)
    if getattr(args, "last", history.FEWEST_PAST) < history.FEWEST_PAST:
        commands.error(f"--last: at least {history.FEWEST_PAST}")
    try:
        if args.command == "check":
            return check(args, runner_of, machine)
        return {"add": add, "list": list_results, "show": show,
                "changes": changes}[args.command](args)
    except result.Refused as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 2
    except ReportError as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return COULD_NOT_RUN
