"""The statistics the report shares, against published tables: Student's t,
the signed-rank test's interval of a centre, the Mann-Whitney test's
interval of a shift, and the modified Z-score's outliers."""

import unittest

import fakes  # noqa: F401 (puts the report's package on the path)
from pibench_report import stats


class StudentsT(unittest.TestCase):
    def test_quantiles_at_97_5_per_cent(self):
        for df, t in ((1, 12.706), (2, 4.303), (5, 2.571), (13, 2.160), (30, 2.042),
                      (1000, 1.962)):
            with self.subTest(df=df):
                self.assertAlmostEqual(stats.t_quantile(0.975, df), t, places=3)

    def test_tails(self):
        # P(T > t) at the tables' critical values: one-sided 2.5%, 0.5% and 5%.
        for t, df, tail in ((12.706, 1, 0.025), (2.228, 10, 0.025), (3.169, 10, 0.005),
                            (1.812, 10, 0.05), (2.086, 20, 0.025), (0.0, 5, 0.5),
                            (-2.228, 10, 0.975), (-3.169, 10, 0.995)):
            with self.subTest(t=t, df=df):
                self.assertAlmostEqual(stats.t_sf(t, df), tail, places=4)
        # Near 0 the tail keeps its digits: a step of 1e-9 moves it, by about
        # the density at 0 (0.3676 for 3 degrees of freedom) times the step.
        self.assertAlmostEqual((0.5 - stats.t_sf(1e-9, 3)) / 1e-9, 0.3676, places=3)


class Intervals(unittest.TestCase):
    def test_the_signed_rank_interval_at_the_tables_critical_values(self):
        # Two-sided 5%: the tables' critical T is 0 for six pairs, 5 for nine
        # and 52 for twenty, none for five; the interval runs from the (T+1)-th
        # smallest Walsh average to the (T+1)-th largest.
        for n, critical in ((5, None), (6, 0), (9, 5), (20, 52)):
            with self.subTest(n=n):
                values = [2.0 ** k - 7.5 for k in range(n, 0, -1)]  # in no order of theirs
                walsh = sorted((x + y) / 2 for i, x in enumerate(values) for y in values[i:])
                expected = (None if critical is None
                            else (walsh[critical], walsh[len(walsh) - 1 - critical]))
                self.assertEqual(stats.signed_rank(values, 0.05)[1], expected)

    def test_the_shift_interval_of_the_mann_whitney_test(self):
        # Hodges and Lehmann's interval from the U test's critical values (two-sided,
        # 5%): U = 17 for nine a side, the 18th smallest and largest of the 81
        # differences; U = 2 for five, the 3rd of 25; none for two a side.
        for n, k in ((9, 18), (5, 3), (2, None)):
            with self.subTest(n=n):
                a = [2.0 ** j for j in range(n)]
                b = [1000.0 + 3.0 ** j for j in range(n)]
                diffs = sorted(y - x for x in a for y in b)
                expected = None if k is None else (diffs[k - 1], diffs[-k])
                self.assertEqual(stats.rank_sum(a, b, 0.05)[1], expected)


class Outliers(unittest.TestCase):
    def test_the_modified_z_score_above_10(self):
        # The MAD at its floor of 0.01: 0.6745 x 0.16 / 0.01 is 10.8, 0.14 gives 9.4.
        self.assertEqual(stats.outlying([1.0, 1.0, 1.0, 1.0, 1.16], 0.01), [1.16])
        self.assertEqual(stats.outlying([1.0, 1.0, 1.0, 1.0, 1.14], 0.01), [])
        self.assertEqual(stats.outlying([1.0, 1.0, 1.0, 1.0, 0.84], 0.01), [0.84])

    def test_geometric_mean(self):
        self.assertAlmostEqual(stats.geometric_mean([1.0, 4.0, 16.0]), 4.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
