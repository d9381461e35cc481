"""compare --run's rule for pairs until a row is decided, on simulated rows:
the stand-in's law of times (fakes.law_ms), its noise and a true change of
our choosing, run through the interleaved runner with compare's own rule
and a clock that runs with the simulated runs, so that the budget binds as
it would. Nothing runs: a thousand rows take seconds.

  python3 tests/report/simulate.py [--rows N]   prints the table docs/scaling.md shows
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fakes  # noqa: E402
from pibench_report import compare  # noqa: E402
from pibench_report.runner import LOOKS, InterleavedRunner  # noqa: E402
from pibench_report.verdict import INCONCLUSIVE, verdict  # noqa: E402


# The noise measured here under stress-ng --cpu 15 and other work (the
# 15-minute load 16 to 17 on 15 processors): the log ratios of 40 A/A pairs
# of pibench-mpi's four threads, 10^9 steps, over sqrt 2, each a run's share
# of its pair's. Of the three rows measured (1, 2, 4 threads), the noisiest.
MEASURED = {"sample": [0.605, 0.171, 0.091, -0.214, -0.085, 0.205, -0.34, 0.093, -0.117, 0.148,
                       0.004, -0.1, -0.079, 0.188, -0.024, -0.198, -0.142, 0.036, 0.064, -0.294,
                       -0.153, -0.055, -0.122, -0.059, -0.019, -0.234, 0.365, 0.173, -0.262,
                       -0.087, 0.252, 0.0, -0.214, -0.137, -0.467, -0.634, 0.064, 0.033, -0.413,
                       0.053]}
# Its median run, in milliseconds.
MEASURED_MS = 189


def simulate_row(seed, change, noise, row_ms=700, budget_s=200.0, rows=3, alpha=0.05,
                 min_change=0.05, order="alternate"):
    """One row's verdict, its pairs and seconds: base runs row_ms, new
    row_ms x (1 + change), each run off by noise (the law's noise, seeded),
    with budget_s of the comparison's seconds for this row, as one of `rows`."""
    look_alpha = alpha / (rows * len(LOOKS))
    clock = [0.0]
    law = {"t1_ms": row_ms, "factors": {"new": 1 + change}, "noise": dict(noise, seed=seed)}
    count = [0]

    def once(program, cpus=None):
        ms = fakes.law_ms(law, count[0], program, 1, 1)
        count[0] += 1
        clock[0] += ms / 1000
        return ms / 1000

    runner = InterleavedRunner({"base": "base", "new": "new"}, order, seed,
                               budget=budget_s * rows,
                               decide=compare.decider(look_alpha, min_change),
                               processors=[0, 1], clock=lambda: clock[0])
    runner.plan(0, rows)
    results = runner.measure("row", None, once, "base", 1)
    estimate, interval, _ = compare.row_statistics(results["base"], results["new"], True,
                                                   look_alpha)
    called = INCONCLUSIVE if interval is None else verdict(estimate, *interval, min_change)
    return called, len(results["base"]), clock[0]


def simulate(count, change, noise, **options):
    """count rows: how often each verdict came, and the mean pairs and seconds."""
    tally, pairs, seconds = {}, 0, 0.0
    for seed in range(count):
        called, n, s = simulate_row(seed, change, noise, **options)
        tally[called] = tally.get(called, 0) + 1
        pairs += n
        seconds += s
    return {"verdicts": tally, "pairs": pairs / count, "seconds": seconds / count}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--sigma", type=float, default=None,
                        help="a normal noise of this share of a run's time, in place of the "
                             "noise measured under stress-ng")
    args = parser.parse_args()
    noise = {"gauss": args.sigma} if args.sigma else MEASURED
    row_ms = 700 if args.sigma else MEASURED_MS
    print(f"{'true change':>11}  {'slower':>6}  {'faster':>6}  {'no change':>9}  "
          f"{'inconclusive':>12}  {'pairs':>5}  {'seconds':>7}")
    for change in (0.0, 0.05, 0.10, 0.30):
        found = simulate(args.rows, change, noise, row_ms=row_ms)
        v = found["verdicts"]
        print(f"{change:>+11.0%}  " + "  ".join(
            f"{v.get(word, 0) / args.rows:>{width}.1%}"
            for word, width in (("slower", 6), ("faster", 6), ("no change", 9),
                                ("inconclusive", 12)))
            + f"  {found['pairs']:>5.1f}  {found['seconds']:>7.1f}")


if __name__ == "__main__":
    main()
