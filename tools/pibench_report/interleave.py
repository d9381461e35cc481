"""compare --run's work: two programs swept in one sweep, their runs in
pairs (interleaved or, with duet, at once), until each row is decided or
for a fixed number of pairs; each side's result written as its own sweep
would write it, and both given back, checked, for compare."""

import random
import uuid

from . import compare, plan as plans, result, sweeps
from .export import files
from .options import sweep_parser
from .runner import LOOKS, say


def plan_of(sweep_words, flag, base, repeat, prog=None):
    """The sweep's plan, its program the base's (new takes its place). A
    sweep option that is wrong is one line under prog (default: the tool's
    name) and status 2: the sweep's own usage is another command's."""
    parser = sweep_parser()
    prog = prog or parser.prog

    def one_line(message):
        parser.exit(2, f"{prog}: error: {message}\n")
    parser.error = one_line
    plan = plans.make(parser.parse_args([*sweep_words, flag, base]), parser.error)
    plan.repeat = repeat
    return plan


def design(plan, alpha, min_change, repeat, budget):
    """The rule of the pairs: None for a fixed number, or the sequential
    rule's record (its rows, looks and the level of each look) and its
    decider."""
    if repeat is not None:
        return None, None
    rows = sweeps.measurement_count(plan)
    sequential = {"alpha": alpha, "rows": rows, "looks": list(LOOKS),
                  "look_alpha": alpha / (rows * len(LOOKS)), "budget_s": budget}
    return sequential, compare.decider(sequential["look_alpha"], min_change)


def run(plan, programs, out, options, runner_of, machine, commands):
    """Measures both sides and writes their results into out/base and
    out/new; the two checked results by side. options: order, seed (None:
    drawn), alpha, min_change (a fraction), budget, duet, repeat_word (as
    given). commands: each side's command as its result records it. Raises
    ReportError where a run failed or the runs were too short to time."""
    seed = options["seed"]
    if options["order"] == "random" and seed is None:
        seed = random.SystemRandom().randrange(2**32)
    sequential, decide = design(plan, options["alpha"], options["min_change"], plan.repeat,
                                options["budget"])
    runner = runner_of(programs, options["order"], seed, budget=options["budget"],
                       decide=decide, duet=options["duet"])
    env = plans.environment(plan, runner.ask, runner.notice)
    abouts = {side: plans.sweep_context(plan, programs[side], commands[side], runner.ask)
              for side in programs}
    before = machine()
    sweeps.warn_of_load(plan, before, runner)
    rows = sweeps.measure(plan, runner, env)
    after = machine()
    # Each side's result says which run it was paired with, so that a plain
    # compare of the two pairs them too.
    pairing = {"id": uuid.uuid4().hex, "order": options["order"], "seed": seed,
               "first": runner.firsts, "duet": options["duet"], "sequential": sequential}
    name = "layouts.json" if plan.sweep == "layouts" else "scaling.json"
    checked = {}
    for side in programs:
        document, fit, _ = sweeps.side_result(plan, abouts[side], rows[side], before, after,
                                              runner)
        document["interleaved"] = {**pairing, "side": side}
        complaint = files.sweep_files(plan, document, rows[side], fit, out / side)
        if complaint:
            say(complaint)
        checked[side] = result.check(document, out / side / name, side)
    return checked
