"""The command line: which command the words ask for. `scaling-report
compare ...` and `scaling-report history ...` are those commands; any other
words are a sweep's."""

import sys

from .commands import compare, history, sweep


def main(argv=None):
    words = sys.argv[1:] if argv is None else argv
    if words[:1] == ["compare"]:
        return compare.main(words[1:])
    if words[:1] == ["history"]:
        return history.main(words[1:])
    return sweep.main(words)
