"""history changes in-process, on series made by a law: a step, a drift, a
single spike, and a context that changes with a step and without one."""

import copy
import json
import math
import random
import shutil
import tempfile
import unittest
from pathlib import Path

import fakes
from pibench_report import history

BASE = json.loads((fakes.ROOT / "tests" / "data" / "history-base.json").read_text())


def series(count, law, seed=1, context=None):
    """count results of the base one, a minute apart; result k's times (from
    0) scaled by law(k) and a noise of 3% of its own, and its context changed
    by context(k, context) where given."""
    draw = random.Random(seed)
    made = []
    for k in range(count):
        document = copy.deepcopy(BASE)
        document["context"]["date"] = f"2026-12-19T{8 + k // 60:02d}:{k % 60:02d}:00Z"
        for row in document["results"]:
            factor = law(k) * math.exp(draw.gauss(0, 0.03))
            row["times"] = [round(t * factor, 4) for t in row["times"]]
        if context is not None:
            context(k, document["context"])
        made.append(document)
    return made


class Changes(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="changes-test-"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.db = self.dir / "history.sqlite"

    def add(self, documents):
        paths = []
        for k, document in enumerate(documents):
            paths.append(self.dir / f"r{k:02d}.json")
            paths[-1].write_text(json.dumps(document))
        done = fakes.history(["add", *paths, "--db", self.db])
        self.assertEqual(done.status, 0, done.stderr)

    def changes(self, *words):
        ran = fakes.history(["changes", "--db", self.db, "--json", self.dir / "changes.json",
                             *words])
        self.assertEqual(ran.status, 0, ran.stdout + ran.stderr)
        return ran.stdout, json.loads((self.dir / "changes.json").read_text())["changes"]

    def test_a_ten_per_cent_step_is_found_at_its_result_in_every_row(self):
        def slower_build(k, context):
            if k >= 20:
                context["program"]["path"] = "build/slower/pibench-mpi"
        self.add(series(30, lambda k: 1.1 if k >= 20 else 1.0, context=slower_build))
        stdout, found = self.changes()
        self.assertEqual([(c["key"], c["date"]) for c in found],
                         [(t, "2026-12-19T08:20:00Z") for t in (1, 2, 4)])
        for change in found:
            self.assertLess(change["change_low"], 0.10)
            self.assertGreater(change["change_high"], 0.10)
            self.assertGreater(change["change_low"], 0)
            self.assertLessEqual(change["p_value"], 0.01)
            self.assertEqual(change["context"], {
                "program.path": ["build/release/pibench-mpi", "build/slower/pibench-mpi"]})
            self.assertEqual(change["version"], "1.0.0 (git 76c3556)")
        lines = stdout.splitlines()
        self.assertTrue(lines[0].startswith("host node7, AMD EPYC, pibench-mpi 1.0.0, "), lines)
        self.assertRegex(lines[1], r"^  threads 1: changed \+\d+\.\d% \(\+\d+\.\d%\.\.\+\d+\.\d%, "
                                   r"p = 0\.00\d+\) from result 21 of 30, "
                                   r"2026-12-19T08:20:00Z, version 1\.0\.0 \(git 76c3556\)$")
        self.assertEqual(lines[2], "    context: program.path build/release/pibench-mpi \u2192 "
                                   "build/slower/pibench-mpi")

    def test_noise_a_spike_and_a_small_drift_are_no_change(self):
        cases = [
            ("A/A", lambda k: 1.0),
            ("one result half as long again", lambda k: 1.5 if k == 12 else 1.0),
            ("a drift of 3% over the series", lambda k: 1 + 0.03 * k / 29),
        ]
        for number, (name, law) in enumerate(cases):
            for seed in range(1, 6):
                with self.subTest(name, seed=seed):
                    self.db = self.dir / f"{number}-{seed}.sqlite"
                    self.add(series(30, law, seed=seed))
                    stdout, found = self.changes()
                    self.assertEqual(found, [], stdout)
                    self.assertIn("  threads 4: no change found over 30 result(s)",
                                  stdout.splitlines())

    def test_a_context_change_is_named_only_with_a_step(self):
        def new_kernel(k, context):
            if k >= 10:
                context["kernel"] = "Linux 6.1.0-40-amd64 x86_64"
        # The kernel changed at result 11 and the times did not: nothing.
        self.add(series(24, lambda k: 1.0, context=new_kernel))
        self.assertEqual(self.changes()[1], [])
        # With a step of 15% at the same result: the change, and the kernel with it.
        self.db = self.dir / "step.sqlite"
        self.add(series(24, lambda k: 1.15 if k >= 10 else 1.0, context=new_kernel))
        _, found = self.changes()
        self.assertEqual(len(found), 3)
        for change in found:
            self.assertEqual(change["date"], "2026-12-19T08:10:00Z")
            self.assertEqual(change["context"], {"kernel": [BASE["context"]["kernel"],
                                                            "Linux 6.1.0-40-amd64 x86_64"]})

    def test_a_busier_host_is_named_with_its_step(self):
        # From result 16 the hypervisor takes a quarter of the processors'
        # time and the load rises: the step is the machine's, and says so.
        def busier(k, context):
            if k >= 15:
                context["steal"] = 0.25
                context["load_average"]["before"][0] = 9.0
        self.add(series(24, lambda k: 1.3 if k >= 15 else 1.0, context=busier))
        stdout, found = self.changes()
        self.assertEqual(len(found), 3, stdout)
        for change in found:
            self.assertEqual(change["context"], {"load": [0.3, 9.0], "steal": [0.002, 0.25]})
        self.assertIn("    context: the 1-minute load 0.3 \u2192 9 (medians, each side); steal "
                      "0% \u2192 25% (medians, each side)", stdout.splitlines())

    def test_two_steps_are_two_changes(self):
        self.add(series(30, lambda k: 1.0 if k < 10 else 1.3 if k < 20 else 1.0))
        _, found = self.changes()
        self.assertEqual(sorted({c["date"] for c in found}),
                         ["2026-12-19T08:10:00Z", "2026-12-19T08:20:00Z"])
        ups = [c for c in found if c["date"].endswith("08:10:00Z")]
        self.assertTrue(all(c["change"] > 0.1 for c in ups), ups)

    def test_a_series_too_short_says_so_and_passes(self):
        self.add(series(5, lambda k: 1.0))
        stdout, found = self.changes()
        self.assertEqual(found, [])
        self.assertIn("  threads 1: 5 result(s), too few to split: a change needs 3 on each side, "
                      "6 in all", stdout.splitlines())

    def test_show_marks_each_change(self):
        documents = series(30, lambda k: 1.1 if k >= 20 else 1.0)
        self.add(documents)
        env = fakes.recording_gnuplot(self.dir / "plots")
        if env is None:
            self.assertFalse(fakes.os.environ.get("CI"), "gnuplot is not installed")
            self.skipTest("gnuplot is not installed")
        shown = fakes.history(["show", "2", "--db", self.db, "--out", self.dir / "out"], env=env)
        self.assertEqual(shown.status, 0, shown.stderr)
        self.assertRegex(shown.stdout, r"changed \+\d+\.\d% \(.*\) from 2026-12-19T08:20:00Z, "
                                       r"version 1\.0\.0 \(git 76c3556\)")
        script = fakes.scripts(self.dir / "plots")[-1]
        # The series drawn: one point marked, the 21st result's median, and no
        # marker listed that no point has.
        self.assertIn("title 'a change: the first result after it'", script)
        self.assertNotIn("left out by check", script)
        points = [line.split() for line in script.splitlines() if line.startswith("2026-")]
        self.assertEqual(len(points), 30)
        marked = [p for p in points if p[5] == "1"]
        median = sorted(documents[20]["results"][1]["times"])[2]
        self.assertEqual([(p[0], float(p[1])) for p in marked],
                         [("2026-12-19T08:20:00Z", median)])

    def test_the_statistic_by_hand(self):
        self.assertEqual(history.ranks([3.0, 1.0, 3.0, 2.0]), [3.5, 1.0, 3.5, 2.0])
        # A stretch and the pieces outside it: MIN_SEGMENT each, or none.
        self.assertEqual(history.stretches(7), [(0, 3), (0, 4), (3, 7), (4, 7)])
        self.assertEqual(history.stretches(5), [])
        # Four low values, five high: the stretch of the first four, every one
        # below every other, U = 0, its z by hand.
        ranked = history.ranks([1, 1.1, 0.9, 1, 2, 2.1, 1.9, 2, 2])
        (i, j), score = history.best_stretch(ranked, history.stretches(9))
        self.assertEqual((i, j), (0, 4))
        self.assertAlmostEqual(score, (4 * 5 / 2) / math.sqrt(4 * 5 * 10 / 12))


if __name__ == "__main__":
    unittest.main(verbosity=2)
