"""scaling-report [sweep options]: a sweep of pibench over thread counts, of
pibench-mpi over rank counts or over the layouts of a host; its table,
CSV, JSON, Google Benchmark JSON and plot."""

import sys

from .. import context, plan as plans, sweeps
from ..export import files, text
from ..options import sweep_parser
from ..runner import COULD_NOT_RUN, ProcessRunner, ReportError, say


def main(words, runner=None, machine=context.readings):
    """The sweep of words; runner runs its programs, and machine() reads the
    load and processor times before and after (tests give their own)."""
    parser = sweep_parser()
    args = parser.parse_args(words)
    if args.repeat == "auto":
        parser.exit(2, "scaling-report: --repeat auto is for compare --run, which runs pairs "
                       "until each row is decided: a sweep takes a count\n")
    plan = plans.make(args, parser.error)
    # Before the first run, not after the whole sweep.
    complaint = files.writable(plan.out)
    if complaint:
        parser.exit(2, f"scaling-report: {complaint}\n")
    runner = runner or ProcessRunner()
    env = plans.environment(plan, runner.ask, runner.notice)
    about = plans.sweep_context(plan, plans.swept(plan), plans.command_text(words), runner.ask)
    before = machine()
    sweeps.warn_of_load(plan, before, runner)
    try:
        rows = sweeps.measure(plan, runner, env)["run"]
    except ReportError as error:
        say(str(error))
        return COULD_NOT_RUN
    document, fit, why = sweeps.side_result(plan, about, rows, before, machine(),
                                            runner)
    text.print_sweep(plan.sweep, plan.weak, document, rows, fit, why, sys.stdout)
    try:
        complaint = files.sweep_files(plan, document, rows, fit, plan.out)
    except OSError as error:
        say(f"cannot write into --out {plan.out}: {error.strerror or error}")
        return 2
    if complaint:
        say(complaint)
    return 0

