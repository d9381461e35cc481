"""scaling-report compare: not built yet."""

import sys


def main(argv):
    print("compare: not built yet", file=sys.stderr)
    return 2
