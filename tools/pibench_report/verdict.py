"""The verdict rule that compare and the history's check share, and
--fail-above's rule on it.

A verdict is read off a row's estimate and its interval, which come from
one method:
- slower or faster: the interval lies wholly above (below) zero, and the
  estimate is at least --min-change that way;
- no change: the interval lies wholly inside +-min-change;
- inconclusive otherwise, or where the runs cannot be trusted (doubts)."""

import sys

from .result import KEYS, key_text

# The verdicts as compare.json and check's rows record them.
SLOWER, FASTER, NO_CHANGE, INCONCLUSIVE = "slower", "faster", "no change", "inconclusive"
# The verdicts that decide a row.
DECIDED = (SLOWER, FASTER, NO_CHANGE)
# The least change, as a fraction, that a verdict names: below it a change
# is within what a busy machine's runs drift by, however sure.
MIN_CHANGE = 0.05


def verdict(estimate, low, high, min_change=MIN_CHANGE, doubts=()):
    """A row's verdict from its estimate of the change (new over base, less
    1) and that estimate's interval; INCONCLUSIVE where there are doubts
    (reasons the runs cannot tell) or no interval."""
    if doubts or estimate is None or low is None or high is None:
        return INCONCLUSIVE
    if low > 0 and estimate >= min_change:
        return SLOWER
    if high < 0 and estimate <= -min_change:
        return FASTER
    if -min_change < low and high < min_change:
        return NO_CHANGE
    return INCONCLUSIVE


def verdict_text(word, min_change):
    """A verdict as the tables print it: no change says what it rules out."""
    if word == NO_CHANGE:
        return f"no change of {min_change * 100:g}% or more"
    return word


def open_reason(estimate, low, high, min_change, level, cure):
    """Why a row without doubts is inconclusive: what its interval leaves
    open, and what would close it."""
    if low is None:
        return f"too few runs for an interval at {level:.4g}%: {cure}"
    shown = f"the {level:.4g}% interval {low:+.1%}..{high:+.1%}"
    if low > 0 or high < 0:
        return (f"{shown} excludes zero, but the change of {estimate:+.1%} is smaller than "
                f"{min_change * 100:g}%, and the interval reaches past it: {cure}")
    return f"{shown} reaches past \u00b1{min_change * 100:g}%: {cure}"


def crosses(row_verdict, change, fail_above):
    """Whether a row fails --fail-above (percent, or None): slower by more."""
    return (fail_above is not None and row_verdict == SLOWER
            and (change is None or change * 100 > fail_above))


def crossing_line(name, change, low, high, fail_above):
    """The line that says why --fail-above failed: the row, its change and interval."""
    size = "by an unknown change" if change is None else f"by {change:+.1%}"
    interval = "" if low is None else f" ({low:+.1%}..{high:+.1%})"
    return f"{name}: slower {size}{interval}, past --fail-above {fail_above:g}%"


def fail_above(rows, sweep, limit, prog):
    """1, naming each row on standard error, where a row is slower by more
    than --fail-above's limit; else 0."""
    crossed = [r for r in rows if crosses(r["verdict"], r["change"], limit)]
    for r in crossed:
        name = f"{KEYS[sweep]} {key_text(sweep, r['key'])}"
        print(f"{prog}: {crossing_line(name, r['change'], r['change_low'], r['change_high'], limit)}",
              file=sys.stderr)
    return 1 if crossed else 0
