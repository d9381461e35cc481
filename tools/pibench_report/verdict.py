"""The verdict rule that compare and the history's check share, and
--fail-above's rule on it."""

import sys

from .result import KEYS, key_text

# The verdicts, in the words every report of a change uses.
SLOWER, FASTER, NO_CHANGE, INCONCLUSIVE = ("slower", "faster", "no significant change",
                                           "inconclusive")
# The least change, as a fraction, that a verdict names: below it a change
# is within what a busy machine's runs drift by, however small its p-value.
MIN_CHANGE = 0.05


def verdict(change, p_value, alpha, min_change=MIN_CHANGE, doubts=()):
    """A row's verdict: INCONCLUSIVE where there are doubts (reasons the runs
    cannot tell), SLOWER or FASTER where p_value < alpha and the change (new
    over base, less 1) is at least min_change either way, else NO_CHANGE."""
    if doubts:
        return INCONCLUSIVE
    if (change is None or p_value is None or not p_value < alpha
            or abs(change) < min_change):
        return NO_CHANGE
    return SLOWER if change > 0 else FASTER


def crosses(row_verdict, change, fail_above):
    """Whether a row fails --fail-above (percent, or None): slower by more."""
    return (fail_above is not None and row_verdict == SLOWER
            and (change is None or change * 100 > fail_above))


def crossing_line(name, change, p_value, fail_above):
    """The line that says why --fail-above failed: the row, its change, its p-value."""
    size = "by an unknown change" if change is None else f"by {change:+.1%}"
    p = "-" if p_value is None else f"{p_value:.3g}"
    return f"{name}: slower {size} (p = {p}), past --fail-above {fail_above:g}%"


def fail_above(rows, sweep, limit, prog):
    """1, naming each row on standard error, where a row is slower by more
    than --fail-above's limit; else 0."""
    crossed = [r for r in rows if crosses(r["verdict"], r["change"], limit)]
    for r in crossed:
        name = f"{KEYS[sweep]} {key_text(sweep, r['key'])}"
        print(f"{prog}: {crossing_line(name, r['change'], r['p_value'], limit)}",
              file=sys.stderr)
    return 1 if crossed else 0
