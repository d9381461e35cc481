"""cmake --install into a scratch DESTDIR: the binary runs, the man page is
there and renders without warnings.

Usage: install_test.py CMAKE BUILD_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CMAKE, BUILD_DIR = sys.argv[1:3] if len(sys.argv) >= 3 else ("", "")
SOURCE_MAN = Path(__file__).resolve().parent.parent / "docs" / "pibench.1"


def have_or_ci(tool):
    """True when the tool is there; on CI a missing tool is a failure, not a skip."""
    if shutil.which(tool):
        return True
    if os.environ.get("CI"):
        raise AssertionError(f"{tool} is missing on CI")
    return False


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.destdir = Path(tempfile.mkdtemp(prefix="pibench-install-"))
        env = dict(os.environ, DESTDIR=str(cls.destdir))
        subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", "/opt/pibench"], env=env,
                       check=True, stdout=subprocess.DEVNULL)
        cls.root = cls.destdir / "opt" / "pibench"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir)

    def test_binary_runs(self):
        binary = self.root / "bin" / "pibench"
        self.assertTrue(os.access(binary, os.X_OK), binary)
        result = subprocess.run([str(binary), "1", "1"], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.splitlines()[0], "The value of PI is  3.200000000000")

    def test_man_page_installed_as_written(self):
        page = self.root / "share" / "man" / "man1" / "pibench.1"
        self.assertEqual(page.read_bytes(), SOURCE_MAN.read_bytes())

    def test_man_page_renders_without_warnings(self):
        page = self.root / "share" / "man" / "man1" / "pibench.1"
        if not have_or_ci("groff"):
            self.skipTest("groff is not installed")
        result = subprocess.run(["groff", "-man", "-ww", "-z", str(page)], capture_output=True,
                                text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        if not have_or_ci("man"):
            self.skipTest("man is not installed")
        env = dict(os.environ, MANWIDTH="80")
        result = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True,
                                text=True, env=env)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        text = re.sub(".\x08", "", result.stdout)  # drop the overstrike of bold
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS",
                        "ENVIRONMENT", "EXAMPLES", "NOTES"):
            self.assertIn(f"\n{heading}\n", text)


if __name__ == "__main__":
    if not BUILD_DIR:
        sys.exit("usage: install_test.py CMAKE BUILD_DIR")
    unittest.main(argv=sys.argv[:1], verbosity=2)
