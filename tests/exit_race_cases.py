"""Launches that Open MPI 4.x's exit race may or may not explain, and whether
a rule for it must keep each run: the tests' own rule (tests/launches.py) and
the scaling report's are both held to this table.

A rule is called as rule(returncode, stdout, stderr) and answers True for a
run it keeps as done.
"""

REPORT = ("The value of PI is  3.141592653590\n"
          "The time to calculate PI was 0.00 seconds (1797702173, 1797702173)\n"
          "The time to calculate PI was 0.00 seconds (423, 424)\n")

DASHES = "-" * 74 + "\n"


def race_block(pid="0"):
    """Open MPI 4.1's message, as its mpirun prints it, for a rank of this PID."""
    return (DASHES
            + f"mpirun has exited due to process rank 1 with PID {pid} on\n"
            "node node1 exiting improperly. There are three reasons this could occur:\n\n"
            "1. this process did not call \"init\" before exiting, but others in\n"
            "the job did.\n\n"
            "You can avoid this message by specifying -quiet on the mpirun command line.\n"
            + DASHES)


OWN_NOTE = ("pibench-mpi: note: 13 of the 15 processors the job may use on host node1 (2-14) "
            "are in no rank's mask: its 2 ranks asked for 2 threads\n")
RANK_LINE = "pibench-mpi: rank 0: host node1, team 2 of 2, processors 0-1\n"
OWN_WARNING = "pibench-mpi: warning: the load is 3.00\n"

# (what, returncode, stdout, stderr, kept)
CASES = [
    ("the race after the whole report", 1, REPORT, race_block(), True),
    ("the race beside the program's own note", 1, REPORT, OWN_NOTE + race_block(), True),
    ("the program's own lines on both sides", 1, REPORT, RANK_LINE + race_block() + OWN_WARNING,
     True),
    ("a rank with a PID of its own exited improperly", 1, REPORT, race_block("4242"), False),
    ("status 2 with the race's message", 2, REPORT, race_block(), False),
    ("status 0 with the race's message", 0, REPORT, race_block(), False),
    ("the report cut short", 1, "".join(REPORT.splitlines(keepends=True)[:2]), race_block(),
     False),
    ("no report", 1, "", race_block(), False),
    ("a line more after the report", 1, REPORT + "more\n", race_block(), False),
    ("another program's report", 1, REPORT.replace("PI is", "pi is"), race_block(), False),
    ("the block left open", 1, REPORT, race_block()[:-len(DASHES)], False),
    ("another error besides", 1, REPORT,
     race_block() + "[node1:4242] ORTE_ERROR_LOG: Not found in file odls.c\n", False),
    ("another error before it", 1, REPORT,
     "[node1:4242] ORTE_ERROR_LOG: Not found in file odls.c\n" + race_block(), False),
    ("status 1 without the message", 1, REPORT, "", False),
]


def check(rule):
    """Asserts that rule answers every case as the table does, naming each
    case it gets wrong."""
    wrong = [f"{what}: {rule(status, out, err)!r}, not {kept!r}"
             for what, status, out, err, kept in CASES if rule(status, out, err) != kept]
    if wrong:
        raise AssertionError("the exit race's rule: " + "; ".join(wrong))
