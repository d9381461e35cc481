"""scaling-report compare BASE.json NEW.json: two results of the same sweep,
row by row; and compare --run BASE NEW [sweep options], which runs the two
programs itself in one sweep, their runs interleaved, and then compares
them pair by pair. It prints the table and writes compare.csv,
compare.json and, with gnuplot, compare.png into --out."""

import argparse
import sys
from pathlib import Path

from .. import compare, context, interleave, plan as plans, result
from ..export import csvfile, files, gnuplot, jsonfile, text
from ..options import tool_name, verdict_options
from ..runner import COULD_NOT_RUN, LOOKS, InterleavedRunner, ReportError, say
from ..verdict import INCONCLUSIVE, fail_above

PROG = "scaling-report compare"
RUN_ORDERS = ("alternate", "random")
# compare --run's seconds for the whole comparison, with --repeat auto.
BUDGET_S = 600


def fail(text):
    print(f"{PROG}: {text}", file=sys.stderr)
    return 2


def out_option(parser):
    parser.add_argument("--out", type=Path, default=Path("."),
                        help="folder for compare.csv, compare.json and compare.png, and with "
                             "--run the two sides' results in base/ and new/ (default: .)")


def main(argv, **run_options):
    if any(word == "--run" or word.startswith("--run=") for word in argv):
        return run_main(argv, **run_options)
    prog = f"{tool_name()} compare"
    parser = argparse.ArgumentParser(
        prog=prog,
        usage=f"{prog} BASE.json NEW.json [options]\n       {prog} --run BASE NEW "
              "[sweep options] [options]",
        description="Compare two results of the same sweep row by row: both medians, the "
                    "change and its 95% confidence interval, a two-sided Mann-Whitney U test "
                    "on the run times (a Wilcoxon signed-rank test on the pairs' ratios where "
                    "the two were run interleaved), a verdict, and a geometric mean; and every "
                    "field in which their contexts differ. With --run BASE NEW it runs the two "
                    "programs itself, interleaved, in the sweep its other options describe.")
    parser.add_argument("base", type=Path, metavar="BASE.json", help="the result to compare to")
    parser.add_argument("new", type=Path, metavar="NEW.json", help="the result compared")
    verdict_options(parser)
    out_option(parser)
    if any(word in ("-h", "--help") for word in argv):
        # Both forms' options: those of --run too, which this form refuses.
        add_run_options(parser.add_argument_group(
            "with --run BASE NEW [sweep options]",
            f"the sweep options as {tool_name()} --help lists them, and these:"))
    args = parser.parse_args(argv)
    complaint = files.writable(args.out)
    if complaint:
        return fail(complaint)
    try:
        base, new = result.read(args.base, "base"), result.read(args.new, "new")
    except result.Refused as error:
        return fail(str(error))
    return report(base, new, args)


def report(base, new, args):
    """Compares two checked results by args' rules: prints, writes, and
    returns the exit status."""
    return judge(base, new, args)[0]


def judge(base, new, args):
    """report's work: its exit status, and the comparison (None where refused)."""
    try:
        found = compare.comparison(base, new, args.alpha, args.min_change / 100)
    except result.Refused as error:
        return fail(str(error)), None
    text.print_comparison(sys.stdout, found, INCONCLUSIVE)
    sys.stdout.flush()
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        key_name = result.KEYS[found["sweep"]]
        csvfile.write_compare(args.out / "compare.csv", key_name, found["rows"], found["mean"])
        jsonfile.write(args.out / "compare.json",
                       compare.document(found, csvfile.COMPARE_COLUMNS))
    except OSError as error:
        return fail(f"cannot write into --out {args.out}: {error.strerror or error}"), None
    complaint = gnuplot.plot_compare(args.out / "compare.png", found)
    if complaint:
        print(f"{PROG}: {complaint}", file=sys.stderr)
    return fail_above(found["rows"], found["sweep"], args.fail_above, PROG), found


# -- compare --run -----------------------------------------------------------------------


def run_parser():
    prog = f"{tool_name()} compare"
    parser = argparse.ArgumentParser(
        prog=f"{prog} --run", allow_abbrev=False,
        usage=f"{prog} --run BASE NEW [sweep options] [--order alternate|random] "
              "[--seed N] [options]",
        description="Run BASE and NEW in one sweep, given by the sweep options (as "
                    f"{tool_name()} takes them), one run of each back to back for every row "
                    "and repetition, and compare their pairs of runs.")
    add_run_options(parser, required=True)
    verdict_options(parser)
    out_option(parser)
    return parser


def add_run_options(parser, required=False):
    """compare --run's own options, in parser (or an argument group of it)."""
    parser.add_argument("--run", nargs=2, metavar=("BASE", "NEW"), required=required,
                        help="the two programs, each where the sweep puts its program: "
                             "pibench for a thread sweep, pibench-mpi with --fixed-teams, "
                             "--ranks or --layouts")
    parser.add_argument("--order", choices=RUN_ORDERS, default="alternate",
                        help="which side runs first in each pair: alternately base and new "
                             "(default), or at random")
    parser.add_argument("--seed", type=int, default=None,
                        help="the seed of --order random (default: drawn, and recorded)")
    parser.add_argument("--repeat", default="auto", metavar="N|auto",
                        help="pairs a row, after a warm-up pair; auto (the default): pairs in "
                             f"blocks, looking after {', '.join(map(str, LOOKS[:4]))}, ... "
                             "pairs, until the row is decided or its share of --budget is spent")
    parser.add_argument("--budget", default=str(BUDGET_S), metavar="SECONDS",
                        help="with --repeat auto, the seconds the whole comparison may take, "
                             f"shared out among its rows (default: {BUDGET_S})")
    parser.add_argument("--duet", action="store_true",
                        help="run base and new at the same time, each on its own half of the "
                             "processors, the halves swapped from pair to pair, in the rows "
                             "whose team fits in a half (thread sweeps); other rows alternate")


def repeat_and_budget(args):
    """--repeat as a count, or None for auto, and --budget in seconds; or a
    line that says what is wrong with them."""
    repeat = None
    if args.repeat != "auto":
        try:
            repeat = int(args.repeat)
        except ValueError:
            return None, None, f"--repeat takes a count of pairs or auto, not {args.repeat!r}"
        if repeat < 1:
            return None, None, f"--repeat must be at least 1: {args.repeat!r}"
    try:
        budget = float(args.budget)
    except ValueError:
        return None, None, f"--budget takes seconds, not {args.budget!r}"
    if not 0 < budget < float("inf"):
        return None, None, f"--budget must be more than 0 seconds: {args.budget!r}"
    return repeat, budget, None


def run_main(argv, runner_of=InterleavedRunner, machine=context.readings):
    """compare --run BASE NEW [sweep options]: both programs swept at once, each
    row's runs interleaved, the two results written into --out's base/ and
    new/, then compared pair by pair. runner_of(programs, order, seed) makes
    the runner, and machine() reads the load (tests give their own)."""
    parser = run_parser()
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
    repeat, budget, wrong = repeat_and_budget(args)
    if wrong:
        return fail(wrong)
    if repeat is None and "--no-capacity" not in sweep_words:
        # Until decided: the capacity runs, which compare does not judge, would only
        # spend the budget.
        sweep_words.append("--no-capacity")
    complaint = files.writable(args.out)
    if complaint:
        return fail(complaint)
    programs = dict(zip(("base", "new"), args.run))
    plan = interleave.plan_of(sweep_words, flag, programs["base"], repeat, parser.prog)
    # Each side's result as its own sweep would have written it, with the pairs.
    commands = {side: plans.command_text([*sweep_words, "--repeat", args.repeat, flag,
                                          programs[side], "--out", str(args.out / side)])
                for side in programs}
    options = {"order": args.order, "seed": args.seed, "alpha": args.alpha,
               "min_change": args.min_change / 100, "budget": budget, "duet": args.duet}
    try:
        checked = interleave.run(plan, programs, args.out, options, runner_of, machine,
                                 commands)
    except ReportError as error:
        say(str(error))
        return COULD_NOT_RUN
    except OSError as error:
        return fail(f"cannot write into --out {args.out}: {error.strerror or error}")
    return report(checked["base"], checked["new"], args)
