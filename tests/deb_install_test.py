"""The Debian packages that cpack made (cmake --workflow --preset deb),
installed with apt-get as a user would: apt-get brings their dependencies,
each program runs, each manual page is found, and purging them leaves none of
their files. Also: lintian finds no error in them, pibench holds the JUBE
benchmark and no package a modulefile, and after cmake --install into a
folder outside the man path, MANPATH as the README gives it finds the pages.

Usage: deb_install_test.py CMAKE BUILD_DIR VERSION
Installing needs root, apt-get and dpkg: without them that part skips (exit
77), and on CI it fails instead. The packages must not be installed already:
the test would remove them.
"""

import glob
import gzip
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

CMAKE, BUILD_DIR, VERSION = sys.argv[1:4] if len(sys.argv) >= 4 else ("", "", "")
DOCS = Path(__file__).resolve().parent.parent / "docs"
# Package: its architecture ("host" for the build's) and its manual page.
PACKAGES = {
    "pibench": ("host", "pibench"),
    "pibench-mpi": ("host", "pibench-mpi"),
    "pibench-scaling-report": ("all", "pibench-scaling-report"),
}
LINE_1 = "The value of PI is  3.141592736923"
APT = ["apt-get", "-o", "DPkg::Lock::Timeout=120", "-y"]


def unavailable():
    """Why the packages cannot be installed here, or None."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return "installing packages needs root"
    for tool in ("apt-get", "dpkg", "dpkg-deb", "dpkg-query"):
        if shutil.which(tool) is None:
            return f"installing packages needs {tool} (a Debian system)"
    return None


def have_or_ci(tool):
    """True when the tool is there; on CI a missing tool is a failure, not a skip."""
    if shutil.which(tool):
        return True
    if os.environ.get("CI"):
        raise AssertionError(f"{tool} is missing on CI")
    return False


def run(command, timeout=120, text=True, **kwargs):
    return subprocess.run(command, capture_output=True, text=text, timeout=timeout, **kwargs)


def deb_files():
    """Package name to its .deb, named as Debian names them."""
    host = run(["dpkg", "--print-architecture"]).stdout.strip() if shutil.which("dpkg") else ""
    return {name: Path(BUILD_DIR) / f"{name}_{VERSION}_{host if arch == 'host' else arch}.deb"
            for name, (arch, _) in PACKAGES.items()}


def need_debs():
    missing = [str(deb) for deb in deb_files().values() if not deb.is_file()]
    if missing:
        raise AssertionError(f"no {', '.join(missing)}: run cmake --workflow --preset deb first")


def status(name):
    """dpkg's status of the package, or "not-installed" where dpkg has none."""
    result = run(["dpkg-query", "-W", "-f=${Status}", name])
    return result.stdout if result.returncode == 0 and result.stdout else "not-installed"


def known(name):
    """Installed, or half so, or purged of all but its configuration."""
    return "not-installed" not in status(name)


def contents(deb):
    """The paths a .deb holds, as dpkg -L lists them once it is installed."""
    tar = run(["dpkg-deb", "--fsys-tarfile", str(deb)], text=False)
    with tarfile.open(fileobj=io.BytesIO(tar.stdout)) as archive:
        names = archive.getnames()
    return {"/" + name.removeprefix("./").rstrip("/") for name in names} - {"/", "/."}


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if unavailable():
            raise unittest.SkipTest(unavailable())
        need_debs()
        cls.debs = deb_files()
        there = [name for name in PACKAGES if known(name)]
        if there:
            raise AssertionError(f"{', '.join(there)} installed already, and this test would "
                                 f"remove them: apt-get purge {' '.join(there)} first")
        cls.contents = {name: contents(deb) for name, deb in cls.debs.items()}
        paths = set().union(*cls.contents.values())
        # What was there before belongs to the system (/usr/bin, ...), and must stay.
        cls.existed = {path for path in paths if os.path.lexists(path)}
        clobbered = sorted(path for path in cls.existed if not os.path.isdir(path))
        if clobbered:
            raise AssertionError(f"the packages would overwrite {', '.join(clobbered)}, which "
                                 "no package of theirs installed: remove them first")
        cls.listed = {}
        try:
            if not glob.glob("/var/lib/apt/lists/*_Packages*"):
                # The dependencies come from the archive: apt needs its lists.
                update = run(APT + ["update"], timeout=300)
                if update.returncode != 0:
                    raise AssertionError(f"apt-get update failed: {update.stderr}")
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            install = run(APT + ["install"] + [str(deb) for deb in cls.debs.values()],
                          timeout=420, env=env)
            if install.returncode != 0:
                raise AssertionError(f"apt-get install failed:\n{install.stdout}{install.stderr}")
            for name in PACKAGES:
                listed = run(["dpkg", "-L", name]).stdout.splitlines()
                cls.listed[name] = set(listed) - {"/."}
        except BaseException:
            cls.purge()
            raise

    @classmethod
    def purge(cls):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        return run(APT + ["purge"] + list(PACKAGES), timeout=240, env=env)

    @classmethod
    def tearDownClass(cls):
        purge = cls.purge()
        if purge.returncode != 0:
            raise AssertionError(f"apt-get purge failed:\n{purge.stdout}{purge.stderr}")
        still = {name: status(name) for name in PACKAGES if known(name)}
        # dpkg -L as it was, and the .deb's own list should it have missed one.
        paths = set().union(*cls.listed.values(), *cls.contents.values())
        left = sorted(path for path in paths if path not in cls.existed and os.path.lexists(path))
        if still or left:
            raise AssertionError(f"after apt-get purge: still known to dpkg: {still}; "
                                 f"left behind: {left}")

    def test_dpkg_lists_what_each_package_holds(self):
        for name in PACKAGES:
            with self.subTest(package=name):
                self.assertEqual(status(name), "install ok installed")
                self.assertEqual(self.listed[name], self.contents[name])

    def test_each_package_depends_on_what_it_runs_with(self):
        # Here these may all be installed already: the fields, not apt, say it.
        for name, needs in (("pibench", {"libgomp1", "libstdc++6", "libc6"}),
                            ("pibench-mpi", {"libgomp1", "libopenmpi3", "openmpi-bin"}),
                            ("pibench-scaling-report", {"python3", "pibench"})):
            with self.subTest(package=name):
                field = run(["dpkg-query", "-W", "-f=${Depends}", name]).stdout
                depends = {part.split()[0] for part in field.split(",") if part.strip()}
                self.assertLessEqual(needs, depends, field)

    def test_pibench_runs_from_the_path(self):
        self.assertEqual(shutil.which("pibench"), "/usr/bin/pibench")
        result = run(["pibench", "1000", "4"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[0], LINE_1)

    def test_divider_probe_comes_with_pibench(self):
        probe = "/usr/libexec/pibench/pibench-divider-probe"
        self.assertIn(probe, self.listed["pibench"])
        result = run([probe])
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"\Adivider: \d+\.\d{3} ns a term \(.+, \d+ lanes?\)\n\Z")

    def test_pibench_mpi_runs_under_the_mpirun_it_brought(self):
        mpirun = shutil.which("mpirun")
        self.assertIsNotNone(mpirun, "openmpi-bin did not come with pibench-mpi")
        env = dict(os.environ)
        if os.geteuid() == 0:
            env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        # Two ranks of two threads sum as pibench's four members do.
        result = run([mpirun, "-n", "2", "--oversubscribe", "pibench-mpi", "1000", "2"], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[0], LINE_1)

    def test_scaling_report_runs_by_its_command_name(self):
        self.assertEqual(shutil.which("pibench-scaling-report"), "/usr/bin/pibench-scaling-report")
        # Under the python3 the package depends on, whatever comes first on PATH.
        with open("/usr/bin/pibench-scaling-report") as f:
            self.assertEqual(f.readline(), "#!/usr/bin/python3\n")
        result = run(["pibench-scaling-report", "--help"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("usage: "), result.stdout)
        for option in ("--threads", "--ranks", "--layouts", "--launcher"):
            self.assertIn(option, result.stdout)

    def test_man_finds_each_page(self):
        if not have_or_ci("man"):
            self.skipTest("man is not installed")
        env = {k: v for k, v in os.environ.items() if k != "MANPATH"}
        for name, (_, page) in PACKAGES.items():
            with self.subTest(page=page):
                result = run(["man", "-w", page], env=env)
                path = f"/usr/share/man/man1/{page}.1.gz"
                self.assertEqual((result.returncode, result.stdout.strip()), (0, path))
                self.assertIn(path, self.listed[name])
                with gzip.open(path, "rb") as f:
                    self.assertEqual(f.read(), (DOCS / f"{page}.1").read_bytes())

    def test_job_script_is_an_example_of_pibench_mpi(self):
        script = "/usr/share/doc/pibench-mpi/examples/pibench-mpi.sbatch"
        self.assertIn(script, self.listed["pibench-mpi"])
        self.assertEqual(Path(script).read_bytes(), (DOCS / "pibench-mpi.sbatch").read_bytes())

    def test_each_package_has_its_copyright_and_changelog(self):
        for name in PACKAGES:
            with self.subTest(package=name):
                doc = Path("/usr/share/doc") / name
                self.assertTrue((doc / "copyright").read_text().startswith(
                    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
                with gzip.open(doc / "changelog.gz", "rt") as f:
                    self.assertTrue(f.readline().startswith(f"pibench ({VERSION}) "))


class Contents(unittest.TestCase):
    def test_pibench_holds_the_jube_benchmark_and_the_probe_and_no_package_a_modulefile(self):
        need_debs()
        held = {name: contents(deb) for name, deb in deb_files().items()}
        self.assertIn("/usr/share/jube/pibench.yaml", held["pibench"])
        # A binary, in the package of the build's architecture: the report's
        # is Architecture: all.
        self.assertIn("/usr/libexec/pibench/pibench-divider-probe", held["pibench"])
        # In /usr a modulefile would only move /usr/bin ahead on PATH.
        self.assertEqual([path for paths in held.values() for path in paths
                          if "modulefiles" in path], [])


class Lintian(unittest.TestCase):
    def test_no_errors(self):
        need_debs()
        if not have_or_ci("lintian"):
            self.skipTest("lintian is not installed")
        result = run(["lintian"] + [str(deb) for deb in deb_files().values()], timeout=300)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E: ")]
        self.assertEqual(errors, [])


class ManPath(unittest.TestCase):
    """cmake --install into a prefix outside the man path, or into a DESTDIR:
    MANPATH=DIR: (the empty last entry keeps the system's path) finds the pages."""

    def test_manpath_finds_the_installed_pages(self):
        if not have_or_ci("man"):
            self.skipTest("man is not installed")
        with tempfile.TemporaryDirectory(prefix="pibench-manpath-") as scratch:
            for how, env, mandir in (
                    ("--prefix", {}, Path(scratch, "prefix", "share", "man")),
                    ("DESTDIR", {"DESTDIR": f"{scratch}/destdir"},
                     Path(scratch, "destdir", "usr", "share", "man"))):
                with self.subTest(install=how):
                    command = [CMAKE, "--install", BUILD_DIR]
                    if how == "--prefix":
                        command += ["--prefix", str(mandir.parent.parent)]
                    else:
                        command += ["--prefix", "/usr"]
                    installed = run(command, env=dict(os.environ, **env))
                    self.assertEqual(installed.returncode, 0, installed.stderr)
                    base = {k: v for k, v in os.environ.items() if k != "MANPATH"}
                    found = run(["man", "-w", "pibench"], env=dict(base, MANPATH=f"{mandir}:"))
                    self.assertEqual(found.stdout.strip(), str(mandir / "man1" / "pibench.1.gz"))
                    # The system's pages are still found.
                    system = run(["man", "-w", "man"], env=dict(base, MANPATH=f"{mandir}:"))
                    self.assertEqual((system.returncode, system.stdout.strip()),
                                     (0, "/usr/share/man/man1/man.1.gz"))
                    # Without MANPATH, that folder is not searched.
                    plain = run(["man", "-w", "pibench"], env=base)
                    self.assertNotEqual(plain.stdout.strip(),
                                        str(mandir / "man1" / "pibench.1.gz"))


if __name__ == "__main__":
    if not VERSION:
        sys.exit("usage: deb_install_test.py CMAKE BUILD_DIR VERSION")
    reason = unavailable()
    if reason and os.environ.get("CI"):
        print(f"deb_install: {reason}, and CI must install the packages", file=sys.stderr)
        sys.exit(1)
    outcome = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    # The rest passed, but the packages were not installed: say so to CTest.
    sys.exit(77 if reason else 0)
