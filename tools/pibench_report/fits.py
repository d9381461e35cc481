"""The serial fraction: per row (Karp-Flatt for a strong sweep, Gustafson's
for a weak one), and a law fitted over every full-team run with its 95%
confidence interval and R², and what the residuals say where it fits poorly.

Both laws are straight lines in 1/P, so the fit is a linear regression and
its interval the regression's own error, carried to f by the delta method:
  Amdahl (strong):    T(P) = T1 (f + (1 - f) / P)       T = a + b / P, f = a / (a + b)
  Gustafson (weak):   P T1 / T(P) = s + (1 - s) P        1/T = c + d / P, s = d / (c + d)
The residuals are taken in seconds for both, so that their trend over P
reads the same way."""

import math
import statistics

from .doubts import stolen
from .stats import t_quantile

# Below this R² the law explains too little of the runs' spread to be read.
POOR_R2 = 0.9
# A trend of the residuals over P counts when it is significant and, across
# the sweep, at least this share of the fitted time at the largest count.
TREND_SHARE = 0.05
MODELS = {"amdahl": "Amdahl's law, T(P) = T1 (f + (1 - f)/P)",
          "gustafson": "Gustafson's law, P T1/T(P) = s + (1 - s) P"}


def karp_flatt(count, speedup):
    """The serial fraction e = (1/S - 1/P) / (1 - 1/P) of one strong row."""
    if speedup is None or count <= 1 or speedup <= 0:
        return None
    return (1 / speedup - 1 / count) / (1 - 1 / count)


def gustafson_fraction(count, weak_efficiency):
    """The serial fraction s = (P - S) / (P - 1) of one weak row, whose scaled
    speedup S is P T(1) / T(P)."""
    if weak_efficiency is None or count <= 1:
        return None
    return count * (1 - weak_efficiency) / (count - 1)


def line(xs, ys):
    """Least squares y = u + v x: (u, v), their variances and covariance, the
    residuals and R²."""
    n = len(xs)
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    v = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    u = my - v * mx
    residuals = [y - (u + v * x) for x, y in zip(xs, ys)]
    sse = sum(r * r for r in residuals)
    sst = sum((y - my) ** 2 for y in ys)
    s2 = sse / (n - 2) if n > 2 else 0.0
    return {"u": u, "v": v, "var_u": s2 * (1 / n + mx * mx / sxx), "var_v": s2 / sxx,
            "cov": -mx * s2 / sxx, "residuals": residuals,
            "r2": 1.0 - sse / sst if sst > 0 else 1.0}


def per_count_cost(points):
    """c in T = a + b / P + c P, by least squares: what each thread (rank)
    adds to the time beyond Amdahl's law."""
    rows = [(1.0, 1 / p, float(p), t) for p, t in points]
    # The normal equations, solved by Gaussian elimination.
    m = [[sum(r[i] * r[j] for r in rows) for j in range(4)] for i in range(3)]
    for k in range(3):
        pivot = max(range(k, 3), key=lambda i: abs(m[i][k]))
        m[k], m[pivot] = m[pivot], m[k]
        if m[k][k] == 0:
            return None
        for i in range(k + 1, 3):
            factor = m[i][k] / m[k][k]
            m[i] = [x - factor * y for x, y in zip(m[i], m[k])]
    return m[2][3] / m[2][2]


def ratio_and_error(numerator, other, var_n, var_o, cov):
    """g = n / (n + o) and its standard error by the delta method."""
    total = numerator + other
    g = numerator / total
    var = (other * other * var_n - 2 * numerator * other * cov
           + numerator * numerator * var_o) / total ** 4
    return g, math.sqrt(max(var, 0.0))


def fit(points, model, unit="threads", busy=None):
    """The law fitted over (count, seconds) points, one per full-team run; or
    None with the reason when they cannot make one. busy: what made the
    machine busy, in words (see busy_machine), else None."""
    counts = sorted({p for p, _ in points})
    if len(counts) < 2 or len(points) < 3:
        return None, (f"no fit: it needs full-team runs at two counts of {unit} or more, "
                      f"three runs in all (here {len(points)} run(s) at {len(counts)} "
                      "count(s))")
    xs = [1 / p for p, _ in points]
    if model == "amdahl":
        reg = line(xs, [t for _, t in points])
        a, b = reg["u"], reg["v"]
        t1 = a + b
        f, se = ratio_and_error(a, b, reg["var_u"], reg["var_v"], reg["cov"])

        def law(p):
            return a + b / p
    else:
        reg = line(xs, [1 / t for _, t in points])
        c, d = reg["u"], reg["v"]
        t1 = 1 / (c + d)
        f, se = ratio_and_error(d, c, reg["var_v"], reg["var_u"], reg["cov"])

        def law(p):
            return 1 / (c + d / p)
    half = t_quantile(0.975, len(points) - 2) * se if len(points) > 2 else float("inf")
    by_count = {p: [t - law(p) for q, t in points if q == p] for p in counts}
    result = {"model": model, "serial_fraction": f, "ci": [f - half, f + half],
              "r2": reg["r2"], "t1_s": t1, "runs": len(points), "counts": counts,
              "residuals_s": {str(p): statistics.fmean(r) for p, r in by_count.items()},
              "assessment": None, "residual_trend": None, "note": None, "busy": busy}
    result["assessment"], result["residual_trend"], result["note"] = assess(points, law, result,
                                                                            unit, busy)
    return result, None


def trend(points, law):
    """The slope over P of the residuals in seconds, its t statistic and
    degrees of freedom."""
    residuals = [t - law(p) for p, t in points]
    reg = line([p for p, _ in points], residuals)
    se = math.sqrt(reg["var_v"])
    t = reg["v"] / se if se > 0 else (0.0 if reg["v"] == 0 else math.copysign(math.inf, reg["v"]))
    return reg["v"], t, len(points) - 2


def assess(points, law, result, unit, busy=None):
    """Whether the law fits ("good"), fits poorly ("poor"), or cannot show it
    as the times hardly change with P ("flat"), and what the residuals say;
    on a busy machine (busy: what it was, in words) a poor fit's note says
    first that the load may explain it."""
    counts = result["counts"]
    largest, smallest = counts[-1], counts[0]
    slope, t, df = trend(points, law)
    growth = slope * (largest - smallest)
    trending = (len(counts) >= 3 and df > 0 and abs(t) > t_quantile(0.975, df)
                and abs(growth) >= TREND_SHARE * law(largest))
    low = result["r2"] < POOR_R2
    if not (low or trending):
        return "good", None, None
    law_name = "Amdahl's" if result["model"] == "amdahl" else "Gustafson's"
    mean = statistics.fmean(t for _, t in points)
    scatter = math.sqrt(sum((t - law(p)) ** 2 for p, t in points) / max(len(points) - 2, 1))
    span = abs(law(largest) - law(smallest))
    if low and not trending and span < 2 * scatter:
        return "flat", None, (
            f"R² {result['r2']:.3f} is below {POOR_R2}, as the times hardly change with P: the "
            f"fitted law moves them by {span / mean:.1%} over the sweep, and the runs scatter "
            f"by {scatter / mean:.1%} about it, so R² measures their scatter alone; the serial "
            "fraction's interval says how well it is known.")
    said = [f"R² {result['r2']:.3f} is below {POOR_R2}" if low else None]
    if trending:
        shares = {p: result["residuals_s"][str(p)] / law(p) for p in counts}
        path = ", ".join(f"{shares[p]:+.1%} at {p}" for p in counts)
        said.append(f"the residuals {'grow' if slope > 0 else 'fall'} with P ({path} "
                    f"{unit}, of the fitted time)")
    text = "poor fit: " + "; ".join(s for s in said if s) + ". "
    if trending and slope > 0:
        cause = (f"The runs at the most {unit} are slower than {law_name} law allows, as a "
                 f"cost for each {unit[:-1]} makes them (starting and waking the team, "
                 f"memory or a clock shared between {unit})")
        cost = per_count_cost(points) if result["model"] == "amdahl" else None
        if cost is not None and cost > 0:
            cause += (f": a term c P added to the law gives c = {cost * 1000:.3g} ms a "
                      f"{unit[:-1]}")
        cause += "; the fitted serial fraction takes in that cost, so the serial part is smaller"
    elif trending:
        cause = (f"The runs at the most {unit} are faster than {law_name} law allows: more "
                 f"cache or a clock that runs faster with more {unit}, or a serial part that "
                 "shrinks as they grow")
    else:
        worst = max(counts, key=lambda p: abs(result["residuals_s"][str(p)]) / law(p))
        off = result["residuals_s"][str(worst)] / law(worst)
        cause = (f"The residuals show no trend with P; the largest is at {worst} {unit} "
                 f"({off:+.1%} of the fitted time): the runs' own scatter (load, steal time) "
                 "or a step at one count, not the law, sets the times: run again on a quieter "
                 "machine or with more --repeat")
    if busy:
        # Other work takes the most from the largest teams: alone, it bends the
        # law as a cost for each thread would.
        text += (f"The machine was busy ({busy}), which may explain it: other work took "
                 f"processors from the runs, most from those of the most {unit}, and the "
                 "fitted serial fraction measures the load as much as the program: run again "
                 "on a quieter machine. If the load is not the cause: " + cause[0].lower()
                 + cause[1:])
    else:
        text += cause
    return "poor", ("grow" if slope > 0 else "fall") if trending else None, text + "."


def summary(result, unit):
    """The line under the table."""
    symbol = "f" if result["model"] == "amdahl" else "s"
    low, high = result["ci"]
    counts = ", ".join(map(str, result["counts"]))
    return (f"fit: {MODELS[result['model']]}, over {result['runs']} full-team runs at "
            f"{counts} {unit}: serial fraction {symbol} = {result['serial_fraction']:.3f} "
            f"(95% CI {low:.3f} to {high:.3f}), T1 = {result['t1_s']:.3f} s, "
            f"R² = {result['r2']:.3f}")


# Capacity runs this close to the team's time: the machine, not the team, is slow.
CAPACITY_SHARE = 0.9
# A 15-minute load this share of the processors, or more, leaves a team of
# them too few: the machine is busy enough to bend the law.
BUSY_SHARE = 0.75


def busy_machine(loads, processors, steal):
    """What made the machine busy enough to explain a poor fit, in a few words:
    a 15-minute load average (loads: before and after the sweep, None where
    unknown) near or above its processors, or steal time the times show;
    else None."""
    known = [x for x in loads or () if isinstance(x, (int, float)) and not isinstance(x, bool)]
    said = []
    if known and processors and max(known) >= BUSY_SHARE * processors:
        said.append(f"15-minute load {' and '.join(f'{x:.2f}' for x in known)} on "
                    f"{processors} processors")
    if stolen(steal):
        said.append(f"steal time {steal:.0%}")
    return "; ".join(said) or None


def fit_rows(rows, count_key, weak, unit, loads=None, processors=None, steal=None):
    """The fit over every run of the rows that ran their teams; or None, and
    the line that says why. loads (the 15-minute load before and after the
    sweep), processors (the machine's) and steal (its share of steal time)
    say whether the machine was busy, which a poor fit's note names first.
    Where the residuals grow, the capacity runs of the largest count say
    whose cost it is."""
    points = [(row[count_key], t) for row in rows if not row["short"] for t in row["times"]]
    busy = busy_machine(loads, processors, steal)
    result, why = fit(points, "gustafson" if weak else "amdahl", unit, busy)
    full = [row for row in rows if not row["short"]]
    if result and result["residual_trend"] == "grow" and full[-1].get("capacity_s"):
        row = full[-1]
        team, capacity = row["median_s"], row["capacity_s"]
        if busy and capacity < CAPACITY_SHARE * team:
            # Under load a team, which waits for its slowest thread, loses more than
            # independent processes: no sign of a cost it has on a quiet machine.
            result["note"] += (f" The capacity runs, independent one-thread processes, took "
                               f"{capacity:.3f} s at {row[count_key]} {unit} against the team's "
                               f"{team:.3f} s: under this load the team lost more than they "
                               "did, as a team that waits for its slowest thread does; on a "
                               "quiet machine they would say whose cost it is.")
        elif capacity >= CAPACITY_SHARE * team:
            result["note"] += (f" The capacity runs, independent one-thread processes, took "
                               f"{capacity:.3f} s at {row[count_key]} {unit} against the team's "
                               f"{team:.3f} s: the processors themselves, shared with other work "
                               "or slower when all are busy, make the cost, not the team.")
        else:
            result["note"] += (f" The capacity runs, independent one-thread processes, took "
                               f"{capacity:.3f} s at {row[count_key]} {unit} against the team's "
                               f"{team:.3f} s: the cost is the team's own, not the processors'.")
    return result, why
