"""The modulefile that cmake --install writes, loaded with Debian's
environment-modules: after `module load pibench` pibench, its manual page and
the scaling report come from the prefix, the system's pages are still found,
and `module unload pibench` puts PATH and MANPATH back.

Usage: modules_test.py CMAKE BUILD_DIR VERSION
Needs modulecmd (Debian's environment-modules) and man (man-db): without
them it skips (exit 77), and on CI it fails instead.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CMAKE, BUILD_DIR, VERSION = sys.argv[1:4] if len(sys.argv) >= 4 else ("", "", "")
# Whole, as one case installs from another folder.
BUILD_DIR = str(Path(BUILD_DIR).resolve()) if BUILD_DIR else ""
LINE_1 = "The value of PI is  3.141592736923"

# Prints what a user would look at, once loaded and once unloaded, as
# KEY=VALUE lines: `module` is what Modules' shell initialisation defines.
SESSION = r"""
module() { eval "$("$MODULECMD" bash "$@")"; }
facts() {
  echo "$1.path=$PATH"
  echo "$1.manpath=${MANPATH-(unset)}"
  echo "$1.pibench=$(command -v pibench || true)"
  echo "$1.report=$(command -v pibench-scaling-report || true)"
  echo "$1.page=$(man -w pibench 2>/dev/null || true)"
  echo "$1.system_page=$(man -w man 2>/dev/null || true)"
}
module use "$MODULES"
module load pibench
facts loaded
echo "loaded.line_1=$(pibench 1000 2 | head -n 1)"
echo "loaded.report_default=$(COLUMNS=500 pibench-scaling-report --help | grep -o -- '--pibench PIBENCH .*')"
echo "loaded.list=$("$MODULECMD" bash list -t 2>&1 | tail -n 1)"
module unload pibench
facts unloaded
"""


def install(prefix, env=None):
    result = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", str(prefix)],
                            capture_output=True, text=True, env=env, timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{result.stdout}{result.stderr}")


def facts(output):
    return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)


class Module(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.modulecmd = shutil.which("modulecmd")
        cls.scratch = Path(tempfile.mkdtemp(prefix="pibench-modules-"))
        # A space in the prefix, as in a user's folder: the modulefile must keep it whole.
        cls.prefix = cls.scratch / "opt" / "pi bench"
        install(cls.prefix)
        cls.modules = cls.prefix / "share" / "modulefiles"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def base_env(self, manpath):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("MODULE", "LOADEDMODULES",
                                                                         "_LMFILES_", "__MODULES"))}
        env.pop("MANPATH", None)
        if manpath is not None:
            env["MANPATH"] = manpath
        return dict(env, MODULECMD=self.modulecmd, MODULES=str(self.modules))

    def module(self, *args):
        """modulecmd's own words (on standard error) for a command that changes nothing."""
        result = subprocess.run([self.modulecmd, "bash", *args], capture_output=True, text=True,
                                timeout=60, env=dict(self.base_env(None),
                                                     MODULEPATH=str(self.modules)))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stderr

    def test_modulefile_is_where_the_readme_says_and_names_the_prefix(self):
        modulefile = self.modules / "pibench" / VERSION
        text = modulefile.read_text()
        self.assertTrue(text.startswith("#%Module"), text)
        self.assertIn(f"set prefix {{{self.prefix}}}\n", text)
        self.assertNotIn("@", text)

    def test_load_puts_the_prefix_first_and_unload_takes_it_away(self):
        # Unset, MANPATH is the system's path; a site's own must survive too.
        for manpath in (None, "/usr/share/man"):
            with self.subTest(manpath=manpath):
                env = self.base_env(manpath)
                result = subprocess.run(["bash", "-c", SESSION], capture_output=True, text=True,
                                        env=env, timeout=120)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                seen = facts(result.stdout)
                bin_dir, man_dir = self.prefix / "bin", self.prefix / "share" / "man"
                self.assertEqual(seen["loaded.path"], f"{bin_dir}:{env['PATH']}")
                self.assertEqual(seen["loaded.pibench"], str(bin_dir / "pibench"))
                self.assertEqual(seen["loaded.report"], str(bin_dir / "pibench-scaling-report"))
                self.assertEqual(seen["loaded.line_1"], LINE_1)
                # The report runs the pibench installed beside it.
                self.assertEqual(seen["loaded.report_default"],
                                 f"--pibench PIBENCH     the pibench binary (default: "
                                 f"{bin_dir / 'pibench'})")
                self.assertEqual(seen["loaded.page"], str(man_dir / "man1" / "pibench.1"))
                self.assertEqual(seen["loaded.system_page"], "/usr/share/man/man1/man.1.gz")
                self.assertEqual(seen["loaded.manpath"],
                                 f"{man_dir}:" + (manpath if manpath else ""))
                self.assertEqual(seen["loaded.list"], f"pibench/{VERSION}")
                # Back as it was: the system's pibench, if any, not the prefix's.
                self.assertEqual(seen["unloaded.path"], env["PATH"])
                self.assertEqual(seen["unloaded.manpath"], manpath or "")
                for key in ("pibench", "report", "page"):
                    self.assertNotIn(str(self.prefix), seen[f"unloaded.{key}"])
                self.assertEqual(seen["unloaded.system_page"], "/usr/share/man/man1/man.1.gz")

    def test_help_and_whatis_say_what_it_is_and_where(self):
        help_text = self.module("help", "pibench")
        self.assertIn(f"pibench {VERSION} estimates pi by the midpoint rule", help_text)
        self.assertIn(f"Puts the programs of {self.prefix / 'bin'} on PATH", help_text)
        whatis = self.module("whatis", "pibench")
        self.assertIn(f"pibench/{VERSION}: pibench {VERSION}: pi by the midpoint rule on an "
                      "OpenMP thread team, timed, with its scaling report", whatis)


class Staged(unittest.TestCase):
    def test_destdir_stages_the_modulefile_that_names_the_prefix_alone(self):
        with tempfile.TemporaryDirectory(prefix="pibench-modules-") as scratch:
            install("/opt/pibench", env=dict(os.environ, DESTDIR=f"{scratch}/stage"))
            modulefile = Path(scratch, "stage", "opt", "pibench", "share", "modulefiles",
                              "pibench", VERSION)
            self.assertIn("set prefix {/opt/pibench}\n", modulefile.read_text())

    def test_a_relative_prefix_is_written_whole(self):
        with tempfile.TemporaryDirectory(prefix="pibench-modules-") as scratch:
            result = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", "here"],
                                    capture_output=True, text=True, cwd=scratch, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            modulefile = Path(scratch, "here", "share", "modulefiles", "pibench", VERSION)
            real = Path(scratch).resolve() / "here"
            self.assertIn(f"set prefix {{{real}}}\n", modulefile.read_text())


if __name__ == "__main__":
    if not VERSION:
        sys.exit("usage: modules_test.py CMAKE BUILD_DIR VERSION")
    missing = [tool for tool in ("modulecmd", "man") if shutil.which(tool) is None]
    if missing:
        print(f"modules_test: needs {' and '.join(missing)} (Debian's environment-modules, "
              "man-db)", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") else 77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
