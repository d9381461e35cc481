"""cmake --install into a scratch DESTDIR: the files installed are the ones
meant, from a checkout where the report has run; the binaries run, the
report under Debian's python3 whatever python3 comes first on PATH; the man
pages are there and render without warnings.

Usage: install_test.py CMAKE BUILD_DIR VERSION
PIBENCH_EMULATOR (optional, split on spaces) runs a cross-built binary;
PIBENCH_MPI_BUILT=ON says that pibench-mpi was built and must be installed.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CMAKE, BUILD_DIR, VERSION = sys.argv[1:4] if len(sys.argv) >= 4 else ("", "", "")
ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
PACKAGE = ROOT / "tools" / "pibench_report"
DEBIAN_PYTHON = "/usr/bin/python3"
EMULATOR = shlex.split(os.environ.get("PIBENCH_EMULATOR", ""))
MPI_BUILT = os.environ.get("PIBENCH_MPI_BUILT", "").upper() in ("ON", "1", "TRUE", "YES")
PAGES = ["pibench.1", "pibench-scaling-report.1"] + (["pibench-mpi.1"] if MPI_BUILT else [])
# The divider probe, which the report finds from its own folder, share/pibench.
PROBE = "libexec/pibench/pibench-divider-probe"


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
        # The checkout as a run of the report leaves it, whatever
        # PYTHONDONTWRITEBYTECODE says here: its modules compiled into
        # __pycache__, and one compiled the old way, beside its source.
        subprocess.run([sys.executable, "-m", "compileall", "-q", str(PACKAGE)], check=True)
        beside = PACKAGE / "__init__.pyc"
        if not beside.exists():
            subprocess.run([sys.executable, "-m", "compileall", "-q", "-b",
                            str(PACKAGE / "__init__.py")], check=True)
            cls.addClassCleanup(beside.unlink, missing_ok=True)
        cls.destdir = Path(tempfile.mkdtemp(prefix="pibench-install-"))
        env = dict(os.environ, DESTDIR=str(cls.destdir))
        subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", "/opt/pibench"], env=env,
                       check=True, stdout=subprocess.DEVNULL)
        cls.root = cls.destdir / "opt" / "pibench"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir)

    def test_the_files_installed(self):
        package = sorted(str(p.relative_to(PACKAGE)) for p in PACKAGE.rglob("*")
                         if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc")
        expected = ["bin/pibench", "bin/pibench-scaling-report", PROBE]
        expected += [f"share/man/man1/{page}" for page in PAGES]
        expected += [f"share/pibench/pibench_report/{name}" for name in package]
        expected += [f"share/modulefiles/pibench/{VERSION}", "share/jube/pibench.yaml"]
        if MPI_BUILT:
            expected += ["bin/pibench-mpi", "share/doc/pibench-mpi/examples/pibench-mpi.sbatch"]
        everything = list(self.root.rglob("*"))
        # Compiled forms are the installed system's to make, and to remove.
        self.assertEqual([str(p) for p in everything
                          if p.name == "__pycache__" or p.suffix == ".pyc"], [])
        installed = [str(p.relative_to(self.root)) for p in everything if not p.is_dir()]
        self.assertEqual(sorted(installed), sorted(expected))
        if MPI_BUILT:
            script = self.root / "share" / "doc" / "pibench-mpi" / "examples" / "pibench-mpi.sbatch"
            self.assertEqual(script.read_bytes(), (DOCS / "pibench-mpi.sbatch").read_bytes())

    def test_scaling_report_runs_under_debians_python3(self):
        report = self.root / "bin" / "pibench-scaling-report"
        self.assertEqual(report.read_text().splitlines()[0], f"#!{DEBIAN_PYTHON}")
        if subprocess.run([DEBIAN_PYTHON, "-c", "import scipy.stats"],
                          capture_output=True).returncode != 0:
            if os.environ.get("CI"):
                self.fail(f"{DEBIAN_PYTHON} cannot import scipy on CI (Debian's python3-scipy)")
            self.skipTest(f"{DEBIAN_PYTHON} cannot import scipy")
        # First on PATH, a python3 that must not be the one to run it (where
        # PATH's own first is pyenv's, that one lacks scipy too).
        scratch = Path(tempfile.mkdtemp(prefix="pibench-install-path-"))
        self.addCleanup(shutil.rmtree, scratch)
        (scratch / "bin").mkdir()
        stub = scratch / "bin" / "python3"
        stub.write_text("#!/bin/sh\necho 'the python3 first on PATH ran' >&2\nexit 3\n")
        stub.chmod(0o755)
        env = dict(os.environ, PATH=f"{scratch / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}")
        result_file = ROOT / "tests" / "data" / "scaling-before-context.json"
        result = subprocess.run([str(report), "compare", str(result_file), str(result_file),
                                 "--out", str(scratch)], capture_output=True, text=True,
                                timeout=120, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue((scratch / "compare.json").is_file())

    def test_binary_runs(self):
        binary = self.root / "bin" / "pibench"
        self.assertTrue(os.access(binary, os.X_OK), binary)
        result = subprocess.run(EMULATOR + [str(binary), "1", "1"], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.splitlines()[0], "The value of PI is  3.200000000000")

    def test_divider_probe_runs_where_the_report_finds_it(self):
        report_folder = self.root / "share" / "pibench"
        probe = report_folder / ".." / ".." / "libexec" / "pibench" / "pibench-divider-probe"
        self.assertTrue(os.access(probe, os.X_OK), probe)
        result = subprocess.run(EMULATOR + [str(probe)], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"\Adivider: \d+\.\d{3} ns a term \(.+, \d+ lanes?\)\n\Z")

    def test_scaling_report_finds_its_package_and_the_installed_pibench(self):
        report = self.root / "bin" / "pibench-scaling-report"
        # Wide enough that argparse does not wrap the path.
        result = subprocess.run([sys.executable, str(report), "--help"], capture_output=True,
                                text=True, timeout=60, env=dict(os.environ, COLUMNS="500"))
        self.assertEqual(result.returncode, 0, result.stderr)
        # Its default program is the one installed beside it, not a build tree's.
        self.assertIn(str(self.root / "bin" / "pibench"), result.stdout)

    def test_mpi_binary_installed_when_built(self):
        binary = self.root / "bin" / "pibench-mpi"
        self.assertEqual(os.access(binary, os.X_OK), MPI_BUILT, binary)

    def test_man_pages_installed_as_written(self):
        installed = sorted(p.name for p in (self.root / "share" / "man" / "man1").iterdir())
        self.assertEqual(installed, sorted(PAGES))
        for name in PAGES:
            page = self.root / "share" / "man" / "man1" / name
            self.assertEqual(page.read_bytes(), (DOCS / name).read_bytes())

    def test_man_pages_render_without_warnings(self):
        if not have_or_ci("groff") or not have_or_ci("man"):
            self.skipTest("groff or man is not installed")
        for name in PAGES:
            with self.subTest(page=name):
                page = self.root / "share" / "man" / "man1" / name
                result = subprocess.run(["groff", "-man", "-ww", "-z", str(page)],
                                        capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                env = dict(os.environ, MANWIDTH="80")
                result = subprocess.run(["man", "--warnings", "-l", str(page)],
                                        capture_output=True, text=True, env=env)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                text = re.sub(".\x08", "", result.stdout)  # drop the overstrike of bold
                for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS",
                                "EXAMPLES", "NOTES"):
                    self.assertIn(f"\n{heading}\n", text)


if __name__ == "__main__":
    if not VERSION:
        sys.exit("usage: install_test.py CMAKE BUILD_DIR VERSION")
    unittest.main(argv=sys.argv[:1], verbosity=2)
