"""What a result records of the machine: the share of processor time a
hypervisor gave to other work, from /proc/stat's first line."""

import shutil
import tempfile
import unittest
from pathlib import Path

import fakes  # noqa: F401 (puts the report's package on the path)
from pibench_report import context


class StealTime(unittest.TestCase):
    def test_read_and_shared(self):
        folder = Path(tempfile.mkdtemp(prefix="steal-test-"))
        self.addCleanup(shutil.rmtree, folder)
        stat = folder / "stat"
        self.addCleanup(setattr, context, "PROC_STAT", context.PROC_STAT)
        context.PROC_STAT = str(stat)
        # user nice system idle iowait irq softirq steal guest guest_nice: guest
        # time is inside user time, so it is not counted twice.
        cases = (("cpu  100 0 50 800 10 0 5 35 20 0\ncpu0 1 2 3 4 5 6 7 8 9 0\n", (1000, 35)),
                 ("cpu  1 2 3 4 5 6 7 8\n", (36, 8)),
                 ("cpu  1 2 3 4\n", None),
                 ("intr 1 2 3 4 5 6 7 8 9\n", None),
                 (None, None))
        for text, expected in cases:
            with self.subTest(text=text):
                if text is None:
                    stat.unlink(missing_ok=True)
                else:
                    stat.write_text(text)
                self.assertEqual(context.processor_times(), expected)
        self.assertEqual(context.steal_share((1000, 35), (2000, 135)), 0.1)
        self.assertEqual(context.steal_share((1000, 35), (4000, 35)), 0.0)
        for before, after in (((1000, 35), None), (None, (2000, 135)), ((1000, 35), (1000, 35))):
            self.assertIsNone(context.steal_share(before, after))


if __name__ == "__main__":
    unittest.main(verbosity=2)
