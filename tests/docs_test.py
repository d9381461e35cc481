"""The command blocks of README.md and docs/*.md, run as a user would run them.

Every fenced block of those files carries a marker: one or more HTML
comments on the lines right above its fence (docs/testing.md lists them).
A block without one fails the test, so a new command cannot go untried.
Each document's blocks run in order, in a scratch folder of their own laid
out like a checkout after the release build: the built binaries, from
whichever build folder, are `pibench` and `pibench-mpi` on PATH and under
build/release/, tools/ is a copy of the checkout's and docs/ the checkout's. Blocks marked `slurm` run on a one-node Slurm
cluster started here (tests/slurm_cluster.py).

The environment names the binaries: PIBENCH, PIBENCH_MPI (empty when not
built), PIBENCH_FAKE_LOADAVG (the preloaded load, which makes the machine
look quiet so that teams are the ones asked), PIBENCH_DIVIDER_PROBE,
KERNEL_BENCH, TEXTBOOK; and
PIBENCH_INSTALL_SCRIPT, the build's cmake_install.cmake, through which
`cmake --install build/release` installs from the scratch folder. A block
that runs `module` or `jube` needs Debian's environment-modules or jube:
without them it skips, and on CI it fails.
With PIBENCH_DOCS_SHOW=1 it prints what each command printed.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mpi_launch import mpi_environment, quiet_machine  # noqa: E402
from launches import exit_race_only, stop_session  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
PIBENCH = os.environ.get("PIBENCH", "")
PIBENCH_MPI = os.environ.get("PIBENCH_MPI", "")
FAKE_LOADAVG = os.environ.get("PIBENCH_FAKE_LOADAVG", "")
KERNEL_BENCH = os.environ.get("KERNEL_BENCH", "")
DIVIDER_PROBE = os.environ.get("PIBENCH_DIVIDER_PROBE", "")
TEXTBOOK = os.environ.get("TEXTBOOK", "")
INSTALL_SCRIPT = os.environ.get("PIBENCH_INSTALL_SCRIPT", "")
# A command a block runs, and the program that brings it.
TOOLS = {"module": "modulecmd", "jube": "jube"}
TIMEOUT = 120

FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([^\s`]*)")
MARKER = re.compile(r"^\s*<!--\s*(test-command|doc-[a-z-]+)([^:]*?)\s*(?::\s*(.*?))?\s*-->\s*$")
# What a block is: exactly one of these.
KINDS = {"doc-run", "doc-skip", "doc-output", "doc-text", "test-command"}
# What may go with it. doc-figure notes figures measured on one machine, which
# are remade together; it may stand above prose too.
COMPANIONS = {"doc-instead": {"doc-skip"}, "doc-file": {"doc-run", "doc-skip"},
              "doc-figure": KINDS}
# The options each marker takes.
OPTIONS = {"doc-run": {"slurm", "processors", "status", "timeout"},
           "doc-instead": {"slurm", "processors", "status", "timeout"},
           "doc-output": {"stderr", "part", "vary", "any", "processors"},
           "doc-skip": set(), "doc-text": set(), "doc-figure": set(), "test-command": set(),
           "doc-file": set()}
# A reason, a command or a file is required after the colon of these.
NEEDS_TEXT = {"doc-skip", "doc-text", "doc-figure", "doc-instead", "doc-file"}
NUMBER = re.compile(r"\d+(?:\.\d+)?")


class Marker:
    def __init__(self, kind, options, text, line):
        self.kind, self.options, self.text, self.line = kind, options, text, line

    def option(self, name, default=None):
        return self.options.get(name, default)


class Block:
    def __init__(self, path, line, info, body, markers):
        self.path, self.line, self.info, self.body, self.markers = path, line, info, body, markers

    def where(self):
        name = self.path.relative_to(ROOT) if ROOT in self.path.parents else self.path.name
        return f"{name}:{self.line}"

    def marked(self, kind):
        return [m for m in self.markers if m.kind == kind]

    def kind(self):
        kinds = [m for m in self.markers if m.kind in KINDS]
        return kinds[0] if len(kinds) == 1 else None


def parse_options(words, line):
    options = {}
    for word in words.split():
        name, _, value = word.partition("=")
        options[name] = value if value else True
    return options


def blocks_of(path):
    """The fenced blocks of a Markdown file, each with the markers right above it."""
    lines = path.read_text().splitlines()
    blocks, k = [], 0
    while k < len(lines):
        fence = FENCE.match(lines[k])
        if not fence:
            k += 1
            continue
        indent, ticks, info = fence.groups()
        markers, j = [], k - 1
        while j >= 0 and MARKER.match(lines[j]):
            kind, words, text = MARKER.match(lines[j]).groups()
            markers.insert(0, Marker(kind, parse_options(words, j + 1), text, j + 1))
            j -= 1
        fence_line, body, k = k + 1, [], k + 1
        while k < len(lines) and not (lines[k].strip().startswith(ticks[0] * len(ticks))
                                      and not lines[k].strip().strip(ticks[0])):
            body.append(lines[k][len(indent):] if lines[k].startswith(indent) else lines[k])
            k += 1
        blocks.append(Block(path, fence_line, info, "\n".join(body) + "\n", markers))
        k += 1
    return blocks


def marker_problems(blocks):
    """What is wrong with the blocks' markers: none, or a mistyped one."""
    problems = []
    for block in blocks:
        kinds = [m.kind for m in block.markers if m.kind in KINDS]
        if not kinds:
            problems.append(f"{block.where()}: a block without a marker (doc-run, doc-skip, "
                            "doc-output or doc-text on the line above its fence)")
            continue
        if len(kinds) > 1:
            problems.append(f"{block.where()}: more than one kind of block: {', '.join(kinds)}")
        for m in block.markers:
            if m.kind not in KINDS and m.kind not in COMPANIONS:
                problems.append(f"{block.where()}: unknown marker {m.kind}")
                continue
            if m.kind in COMPANIONS and not set(kinds) & COMPANIONS[m.kind]:
                problems.append(f"{block.where()}: {m.kind} goes with "
                                f"{' or '.join(sorted(COMPANIONS[m.kind]))}")
            unknown = set(m.options) - OPTIONS[m.kind]
            if unknown:
                problems.append(f"{block.where()}: {m.kind} has no option "
                                f"{', '.join(sorted(unknown))}")
            if m.kind in NEEDS_TEXT and not m.text:
                problems.append(f"{block.where()}: {m.kind} needs its text after a colon")
    for before, block in zip([None, *blocks], blocks):
        kind = block.kind()
        if kind and kind.kind == "doc-output" and not kind.text and (
                before is None or before.kind() is None
                or before.kind().kind not in ("doc-run", "doc-skip")):
            problems.append(f"{block.where()}: doc-output without a command follows no "
                            "doc-run block")
    return problems


def line_pattern(line, vary, any_words):
    """A regular expression for one expected line: `...` stands for any text,
    a number listed in vary for any number, a word listed in any for any word."""
    # Words first, so that a word listed in any that begins with a digit (a
    # commit) is not taken for a number.
    tokens = [r"\.\.\."] + [re.escape(w) + r"(?![\w.-])" for w in any_words] + [NUMBER.pattern]
    pieces, position = [], 0
    for found in re.finditer("|".join(f"(?:{t})" for t in tokens), line):
        pieces.append(re.escape(line[position:found.start()]))
        text = found.group(0)
        if text == "...":
            pieces.append(".*?")
        elif text in any_words:
            pieces.append(r"\S+?")
        elif NUMBER.fullmatch(text) and text in vary:
            pieces.append(NUMBER.pattern)
        else:
            pieces.append(re.escape(text))
        position = found.end()
    pieces.append(re.escape(line[position:]))
    return re.compile("".join(pieces))


def output_mismatch(expected, actual, vary, any_words, part):
    """None when the actual lines are the expected ones (or, with part, contain
    them in a row), else what differs."""
    want = expected.splitlines()
    have = actual.splitlines()
    patterns = [line_pattern(line, vary, any_words) for line in want]

    def fits(start):
        return all(p.fullmatch(h) for p, h in zip(patterns, have[start:start + len(want)]))

    starts = range(len(have) - len(want) + 1) if part else [0]
    if (part or len(have) == len(want)) and any(fits(s) for s in starts):
        return None
    return ("expected" + (" among the lines" if part else "") + ":\n" + expected
            + "got:\n" + actual)


def processor_count():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


class Documents(unittest.TestCase):
    """Each document's blocks, in order, in a scratch folder of its own."""

    cluster = None

    @classmethod
    def setUpClass(cls):
        cls.blocks = {path: blocks_of(path) for path in DOCUMENTS}

    @classmethod
    def tearDownClass(cls):
        if cls.cluster is not None:
            cls.cluster.__exit__()
            cls.cluster = None

    def test_every_block_is_marked(self):
        problems = [p for blocks in self.blocks.values() for p in marker_problems(blocks)]
        self.assertEqual(problems, [], "\n".join(problems))

    # -- the scratch checkout ---------------------------------------------------

    def scratch(self):
        folder = Path(tempfile.mkdtemp(prefix="pibench-docs-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        bin_dir, build = folder / "bin", folder / "build" / "release"
        for d in (bin_dir, build / "tests", build / "bench"):
            d.mkdir(parents=True)
        built = {"pibench": PIBENCH, "pibench-mpi": PIBENCH_MPI,
                 "pibench-divider-probe": DIVIDER_PROBE,
                 "tests/libfake_loadavg.so": FAKE_LOADAVG, "bench/kernel_bench": KERNEL_BENCH,
                 "bench/textbook": TEXTBOOK}
        for name, target in built.items():
            if target:
                (build / name).symlink_to(target)
                if "/" not in name:
                    (bin_dir / name).symlink_to(target)
        if INSTALL_SCRIPT:
            (build / "cmake_install.cmake").symlink_to(INSTALL_SCRIPT)
        # No python3 of the test's own: the blocks run under the first on
        # PATH, as a user's would, and one that needs scipy names Debian's.
        # A copy, not a link: the report finds its default programs beside
        # the folder its script lies in, which must be this one's build/release
        # whatever build folder this test's binaries came from.
        shutil.copytree(ROOT / "tools", folder / "tools", symlinks=True,
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
        (folder / "docs").symlink_to(ROOT / "docs")
        return folder

    def environment(self, folder, slurm):
        env = mpi_environment()
        if slurm:
            env = dict(self.slurm_cluster().env(),
                       **{k: v for k, v in env.items() if k.startswith("OMPI_ALLOW")})
        env = quiet_machine(env, FAKE_LOADAVG)
        env["PATH"] = f"{folder / 'bin'}{os.pathsep}{env.get('PATH', '')}"
        return env

    def slurm_cluster(self):
        if Documents.cluster is None:
            from slurm_cluster import SlurmCluster, unavailable
            reason = unavailable(1)
            if reason:
                if os.environ.get("CI"):
                    raise AssertionError(f"Slurm cannot be started here: {reason}")
                self.skipTest(reason)
            Documents.cluster = SlurmCluster(1).__enter__()
        return Documents.cluster

    # -- running ------------------------------------------------------------------

    def can_run(self, marker, script):
        needed = int(marker.option("processors", 1))
        if processor_count() < needed:
            self.skipTest(f"needs {needed} processors, this machine has {processor_count()}")
        built = {"pibench-mpi": PIBENCH_MPI, "kernel_bench": KERNEL_BENCH, "textbook": TEXTBOOK}
        for name, target in built.items():
            if name in script and not target:
                self.skipTest(f"{name} was not built")
        # The report runs pibench-mpi for these sweeps without naming it.
        if not PIBENCH_MPI and re.search(r"scaling-report\b.*--(fixed-teams|ranks|layouts)\b", script):
            self.skipTest("pibench-mpi was not built")
        if "cmake --install build/release" in script and not INSTALL_SCRIPT:
            self.skipTest("the build's install script was not given")
        for command, program in TOOLS.items():
            if re.search(rf"(^|[;&|]\s*){command}\s", script, re.MULTILINE) and \
                    shutil.which(program) is None:
                if os.environ.get("CI"):
                    raise AssertionError(f"{program} is missing on CI")
                self.skipTest(f"needs {program}")

    def run_script(self, folder, script, marker):
        slurm = bool(marker.option("slurm"))
        env = self.environment(folder, slurm)
        timeout = float(marker.option("timeout", TIMEOUT))
        command = ["bash", "-e", "-c", script]
        if slurm:
            result = self.cluster.client(command, timeout=timeout, env=env, cwd=folder)
            self.wait_for_jobs(timeout)
            self.check_batch_jobs(result.stdout)
        else:
            job = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=env, cwd=folder, start_new_session=True)
            try:
                out, err = job.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                # The whole session, and what the scaling report started in
                # sessions of their own, which it ends at SIGTERM.
                stop_session(job.pid)
                job.kill()
                job.communicate()
                raise AssertionError(f"{script!r}: no end after {timeout:g} s") from None
            result = subprocess.CompletedProcess(command, job.returncode, out, err)
        if os.environ.get("PIBENCH_DOCS_SHOW"):
            # For whoever writes an output block: what the command printed.
            print(f"\n$ {script.strip()}\n--- stdout\n{result.stdout}--- stderr\n"
                  f"{result.stderr}--- status {result.returncode}", file=sys.stderr)
        status = int(marker.option("status", 0))
        if status == 0 and exit_race_only(result):
            # Open MPI 4.x's exit race, after the whole report: the run is done.
            return result
        self.assertEqual(result.returncode, status,
                         f"{script!r} exited {result.returncode}, not {status}:\n"
                         f"{result.stdout}{result.stderr}")
        return result

    def wait_for_jobs(self, timeout):
        """A job submitted without --wait has ended before the next block."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            queue = self.cluster.client(["squeue", "-h", "-o", "%i %T %r"], timeout=30)
            if queue.returncode == 0 and not queue.stdout.strip():
                return
            # Pending for a reason that waiting does not cure: more than the cluster has.
            never = re.search(r"^\d+ PENDING (Partition\w*Limit|PartitionConfig|BadConstraints)$",
                              queue.stdout, re.MULTILINE)
            if never:
                self.cluster.client(["scancel", never.group(0).split()[0]], timeout=30)
            self.assertIsNone(never, f"a job that cannot start on this cluster:\n{queue.stdout}")
            time.sleep(0.2)
        raise AssertionError(f"Slurm jobs still queued after {timeout:g} s:\n"
                             + self.cluster.logs())

    def check_batch_jobs(self, output):
        """A batch job that the block submitted, and that failed, fails the block."""
        for job in re.findall(r"^Submitted batch job (\d+)$", output, re.MULTILINE):
            shown = self.cluster.client(["scontrol", "show", "job", job], timeout=30).stdout
            state = re.search(r"JobState=(\S+)", shown)
            exit_code = re.search(r"\bExitCode=(\S+)", shown)
            self.assertEqual((state and state.group(1), exit_code and exit_code.group(1)),
                             ("COMPLETED", "0:0"), f"batch job {job}:\n{shown}")

    def write_files(self, folder, block):
        for m in block.marked("doc-file"):
            name, _, content = m.text.partition(" ")
            (folder / name).write_text(content.replace(r"\n", "\n") + "\n")

    def check_document(self, path):
        folder = self.scratch()
        last = None  # the result of the last command run
        ran = True  # whether the last command block ran: its outputs need it
        for block in self.blocks[path]:
            kind = block.kind()
            if kind is None:
                continue  # test_every_block_is_marked says so
            with self.subTest(block=block.where(), kind=kind.kind):
                if kind.kind in ("doc-run", "doc-skip"):
                    last, ran = None, False
                    if kind.kind == "doc-run":
                        self.can_run(kind, block.body)
                        self.write_files(folder, block)
                        last = self.run_script(folder, block.body, kind)
                    for instead in block.marked("doc-instead"):
                        self.can_run(instead, instead.text)
                        self.write_files(folder, block)
                        last = self.run_script(folder, instead.text, instead)
                    ran = True
                elif kind.kind == "doc-output":
                    if not ran:
                        self.skipTest("the block before it did not run here")
                    self.check_output(folder, block, kind, last)

    def check_output(self, folder, block, marker, last):
        self.can_run(marker, marker.text or "")
        if marker.text:
            result = self.run_script(folder, marker.text, marker)
        else:
            if last is None:
                self.skipTest("the block before it has no command that ran here")
            result = last
        actual = result.stderr if marker.option("stderr") else result.stdout
        vary = set(str(marker.option("vary", "")).split(",")) - {""}
        any_words = sorted(set(str(marker.option("any", "")).split(",")) - {""}, key=len,
                           reverse=True)
        mismatch = output_mismatch(block.body, actual, vary, any_words,
                                   bool(marker.option("part")))
        self.assertIsNone(mismatch, f"{block.where()}: {mismatch}")


def add_document_tests():
    for path in DOCUMENTS:
        name = "test_" + re.sub(r"\W", "_", str(path.relative_to(ROOT)).lower())
        setattr(Documents, name, lambda self, path=path: self.check_document(path))


add_document_tests()


class Matching(unittest.TestCase):
    """The output rule itself: what stands for what, and what must not match."""

    def test_numbers_listed_in_vary_match_any_number_and_others_only_themselves(self):
        cases = [
            # expected, actual, vary, any, part, matches
            ("took 0.31 s (0, 307)", "took 0.08 s (0, 81)", {"0.31", "307"}, [], False, True),
            ("pi 3.141592653590 in 0.31", "pi 3.141592653589 in 0.31", {"0.31"}, [], False,
             False),
            ("host node1 has 15", "host vm has 4", {"15"}, ["node1"], False, True),
            ("host node1 has 15", "host vm has 4", {"15"}, [], False, False),
            ("a ... b", "a anything at all b", set(), [], False, True),
            ("a\nb", "a\nb\nc", set(), [], False, False),
            ("b\nc", "a\nb\nc", set(), [], True, True),
            ("c\nb", "a\nb\nc", set(), [], True, False),
            ("15-minute load", "4-minute load", {"15"}, [], False, True),
            ("rank 1: 2", "rank 1: 2 more", set(), [], False, False),
            # A word that begins with a digit, as a commit may.
            ("(git 9da4f55)", "(git 05997d5-dirty)", set(), ["9da4f55"], False, True),
            ("(git 9da4f55)", "(git 05997d5-dirty)", set(), [], False, False),
        ]
        for expected, actual, vary, any_words, part, matches in cases:
            with self.subTest(expected=expected, actual=actual):
                mismatch = output_mismatch(expected + "\n", actual + "\n", vary, any_words, part)
                self.assertEqual(mismatch is None, matches, mismatch)

    def test_marker_mistakes_are_found(self):
        cases = [
            ("```sh\nls\n```\n", "without a marker"),
            ("<!-- doc-rum -->\n```sh\nls\n```\n", "without a marker"),
            ("<!-- doc-run -->\n<!-- doc-rnu -->\n```sh\nls\n```\n", "unknown marker"),
            ("<!-- doc-skip -->\n```sh\nls\n```\n", "needs its text"),
            ("<!-- doc-run slrum -->\n```sh\nls\n```\n", "has no option"),
            ("<!-- doc-instead: ls -->\n<!-- doc-run -->\n```sh\nls\n```\n", "goes with"),
            ("<!-- doc-output -->\n```\nx\n```\n", "follows no doc-run"),
            ("  <!-- doc-run -->\n  ```\n  ls\n  ```\n<!-- doc-output -->\n```\nx\n```\n", None),
            ("<!-- doc-text: a synopsis -->\n```\npibench STEPS THREADS\n```\n", None),
        ]
        folder = Path(tempfile.mkdtemp(prefix="pibench-docs-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        for text, problem in cases:
            with self.subTest(text=text):
                path = folder / "doc.md"
                path.write_text("Some prose.\n\n" + text)
                problems = marker_problems(blocks_of(path))
                if problem is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(problem, problems[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
