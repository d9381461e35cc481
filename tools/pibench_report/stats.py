"""The statistics every part of the report shares: outliers by the modified
Z-score, distribution-free intervals, the signed-rank and rank-sum tests
with their own intervals, Holm's levels, Student's t, spreads and geometric
means, from the standard library alone."""

import bisect
import functools
import math
import statistics

# hyperfine's rule: a modified Z-score, 0.6745 (x - median) / MAD, above 10.
OUTLIER_SCORE = 10.0


def outlying(values, mad_floor):
    """The values whose modified Z-score is above OUTLIER_SCORE, the median
    absolute deviation taken at least mad_floor."""
    middle = statistics.median(values)
    mad = max(statistics.median([abs(v - middle) for v in values]), mad_floor)
    return [v for v in values if 0.6745 * abs(v - middle) / mad > OUTLIER_SCORE]


def geometric_mean(values):
    return math.exp(statistics.fmean(math.log(v) for v in values))


# -- Student's t ---------------------------------------------------------------


def incomplete_beta(a, b, x):
    """The regularized incomplete beta function I_x(a, b), by its continued
    fraction (modified Lentz), taken on the side where it converges fast."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                     + a * math.log(x) + b * math.log1p(-x))
    if x > (a + 1) / (a + b + 2):
        return 1.0 - incomplete_beta(b, a, 1.0 - x)
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    result = d
    for m in range(1, 500):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + numerator / c
            c = c if abs(c) > tiny else tiny
            result *= c * d
        if abs(c * d - 1.0) < 1e-15:
            break
    return front * result / a


def t_sf(t, df):
    """P(T > t) for Student's t with df degrees of freedom."""
    # Near 0 the complement t^2 / (df + t^2) keeps the digits that
    # df / (df + t^2), rounded to 1, would lose.
    near = t * t / (df + t * t)
    if near < 0.5:
        tail = 0.5 * (1.0 - incomplete_beta(0.5, df / 2, near))
    else:
        tail = 0.5 * incomplete_beta(df / 2, 0.5, df / (df + t * t))
    return tail if t >= 0 else 1.0 - tail


@functools.lru_cache(maxsize=None)
def t_quantile(p, df):
    """The t with P(T <= t) = p, by bisection."""
    low, high = -1e6, 1e6
    for _ in range(200):
        middle = (low + high) / 2
        low, high = (middle, high) if 1.0 - t_sf(middle, df) < p else (low, middle)
        if high - low < 1e-12 * max(1.0, abs(middle)):
            break
    return (low + high) / 2


# -- rank tests whose interval and p-value are one --------------------------------
#
# Both tests count: the signed-rank test the pairs' Walsh averages (the means
# of every two of the log ratios, each with itself too) above and below zero,
# the rank-sum test the differences b_j - a_i. Under no change each count has
# a known law (exact up to EXACT_UP_TO, then the normal one), and the
# interval runs from the c-th smallest of the averages (differences) to the
# c-th largest, c the largest count whose probability of being undershot is
# at most alpha / 2. The estimate is their median (Hodges and Lehmann's).
# The interval leaves out zero exactly where the p-value, 2 P(count <= the
# fewer on one side of zero), is at most alpha: a call and its interval
# cannot disagree.

# The largest statistic whose null law is counted exactly.
EXACT_UP_TO = 20000


@functools.lru_cache(maxsize=None)
def signed_rank_law(n):
    """P(S <= k) for k = 0 .. n(n+1)/2, S the signed-rank statistic of n
    pairs under no change; None where it is taken as normal."""
    total = n * (n + 1) // 2
    if total > EXACT_UP_TO:
        return None
    ways = [1] + [0] * total
    for rank in range(1, n + 1):
        for k in range(total, rank - 1, -1):
            ways[k] += ways[k - rank]
    return cumulative(ways, 2**n)


@functools.lru_cache(maxsize=None)
def rank_sum_law(n, m):
    """P(U <= k) for k = 0 .. nm, U the Mann-Whitney count of two samples of
    n and m under no change; None where it is taken as normal."""
    if n * m > EXACT_UP_TO or n * m * min(n, m) > 2000000:
        return None
    # ways[i][k]: arrangements of i of one sample among the first j values.
    small, large = min(n, m), max(n, m)
    ways = [[0] * (small * large + 1) for _ in range(small + 1)]
    ways[0][0] = 1
    for j in range(1, small + large + 1):
        for i in range(min(j, small), 0, -1):
            # The i-th of the small sample placed at position j lies above
            # the j - i values of the large one before it.
            above = j - i
            if above > large:
                continue
            row, previous = ways[i], ways[i - 1]
            for k in range(small * large, above - 1, -1):
                row[k] += previous[k - above]
    return cumulative(ways[small], math.comb(n + m, n))


def cumulative(ways, total):
    law, running = [], 0
    for count in ways:
        running += count
        law.append(running / total)
    return law


def normal_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2))


def below(law, count, mean, variance):
    """P(statistic <= count): exact where law is given, else normal with the
    continuity correction."""
    if count < 0:
        return 0.0
    if law is not None:
        return law[min(int(count), len(law) - 1)]
    return normal_cdf((count + 0.5 - mean) / math.sqrt(variance))


def critical_count(law, mean, variance, total, alpha):
    """The largest c with P(count <= c - 1) <= alpha / 2, by bisection on the
    law, which only grows."""
    low, high = 0, total
    while low < high:
        middle = (low + high + 1) // 2
        if below(law, middle - 1, mean, variance) <= alpha / 2:
            low = middle
        else:
            high = middle - 1
    return low


def counted_interval(values, law, mean, variance, alpha):
    """The estimate (median of values), the interval at 1 - alpha and the
    p-value, from the counts of values on either side of zero."""
    ordered = sorted(values)
    total = len(ordered)
    # The largest c with P(count <= c - 1) <= alpha / 2.
    c = critical_count(law, mean, variance, total, alpha)
    interval = None if c == 0 else (ordered[c - 1], ordered[total - c])
    fewer = min(bisect.bisect_right(ordered, 0.0), total - bisect.bisect_left(ordered, 0.0))
    p = min(1.0, 2 * below(law, fewer, mean, variance))
    middle = total // 2
    estimate = ordered[middle] if total % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    return estimate, interval, p


def walsh_averages(values):
    return [(values[i] + values[j]) / 2 for i in range(len(values))
            for j in range(i, len(values))]


def signed_rank(values, alpha=0.05):
    """One sample (the log ratios of pairs): the Hodges-Lehmann estimate of
    its centre, the signed-rank test's interval at 1 - alpha (None where
    too few values allow one at that level) and its two-sided p-value."""
    n = len(values)
    total = n * (n + 1) // 2
    return counted_interval(walsh_averages(values), signed_rank_law(n), total / 2,
                            n * (n + 1) * (2 * n + 1) / 24, alpha)


def rank_sum(a, b, alpha=0.05):
    """Two samples: the Hodges-Lehmann estimate of the shift from a to b,
    the rank-sum test's interval at 1 - alpha, and its two-sided p-value."""
    n, m = len(a), len(b)
    return counted_interval([y - x for x in a for y in b], rank_sum_law(n, m), n * m / 2,
                            n * m * (n + m + 1) / 12, alpha)


def holm_levels(p_values, alpha):
    """Each test's level under Holm's method over them all: alpha / (m - i)
    for the i-th smallest p-value while the tests before it are rejected,
    and from the first that is not, that one's level for it and every test
    after it. A test is rejected where its p-value is at most its level,
    and its interval at that level then agrees."""
    order = sorted(range(len(p_values)), key=lambda k: p_values[k])
    levels = [alpha] * len(p_values)
    stopped = None
    for rank, k in enumerate(order):
        level = alpha / (len(p_values) - rank) if stopped is None else stopped
        levels[k] = level
        if stopped is None and not p_values[k] <= level:
            stopped = level
    return levels
