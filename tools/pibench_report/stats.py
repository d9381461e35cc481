"""The statistics every part of the report shares: outliers by the modified
Z-score, distribution-free intervals, Student's t, spreads and geometric
means. The rank tests come from scipy, which compare loads; the rest needs
the standard library alone, so that a sweep runs without scipy."""

import functools
import math
import statistics

# hyperfine's rule: a modified Z-score, 0.6745 (x - median) / MAD, above 10.
OUTLIER_SCORE = 10.0
# The normal quantile at 97.5%: a two-sided 95% interval.
Z_975 = 1.959964


def outlying(values, mad_floor):
    """The values whose modified Z-score is above OUTLIER_SCORE, the median
    absolute deviation taken at least mad_floor."""
    middle = statistics.median(values)
    mad = max(statistics.median([abs(v - middle) for v in values]), mad_floor)
    return [v for v in values if 0.6745 * abs(v - middle) / mad > OUTLIER_SCORE]


def binomial_cdf(k, n):
    """P(X <= k) for X of n fair coin tosses."""
    return sum(math.comb(n, i) for i in range(k + 1)) / 2**n


def median_interval(values):
    """A distribution-free 95% confidence interval of the median of values,
    from their order statistics (the sign test's), or None below 6 values."""
    ordered = sorted(values)
    n = len(ordered)
    # The most values left off each end while at least 95% cover the median.
    k = 0
    while k + 1 < n and binomial_cdf(k, n) <= 0.025:
        k += 1
    if k == 0:
        return None
    return ordered[k - 1], ordered[n - k]


def shift_interval(a, b):
    """The Mann-Whitney test's 95% confidence interval of the shift from a to
    b (Hodges and Lehmann's): order statistics of every difference b_j - a_i,
    by the normal approximation; None where the samples are too small."""
    diffs = sorted(y - x for x in a for y in b)
    n, m = len(a), len(b)
    k = math.floor(n * m / 2 - Z_975 * math.sqrt(n * m * (n + m + 1) / 12))
    if k < 1:
        return None
    return diffs[k - 1], diffs[n * m - k]


def spread(times):
    """The interquartile range over the median: how far a sample spreads."""
    if len(times) < 2 or statistics.median(times) <= 0:
        return 0.0
    q1, _, q3 = statistics.quantiles(times, n=4, method="inclusive")
    return (q3 - q1) / statistics.median(times)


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


# -- the rank tests ---------------------------------------------------------------


def rank_tests():
    """scipy's Mann-Whitney U and Wilcoxon signed-rank tests, or None where
    scipy cannot be imported."""
    try:
        from scipy.stats import mannwhitneyu, wilcoxon
    except ImportError:
        return None
    return {"mannwhitneyu": mannwhitneyu, "wilcoxon": wilcoxon}
