"""The command line: which command the words ask for. `scaling-report
compare ...` and `scaling-report history ...` are those commands; any other
words are a sweep's. However the command ends, nothing it started is left
running; a stop signal (SIGTERM, SIGINT, SIGHUP) ends it, says what it
ended, and exits 128 + the signal's number."""

import signal
import sys

from . import runner
from .commands import compare, history, sweep


def command(words):
    if words[:1] == ["compare"]:
        return compare.main(words[1:])
    if words[:1] == ["history"]:
        return history.main(words[1:])
    return sweep.main(words)


def main(argv=None):
    words = sys.argv[1:] if argv is None else argv
    runner.catch_stop_signals()
    try:
        try:
            return command(words)
        finally:
            # Whatever an error left too, such as the rest of a capacity round.
            runner.end_started()
    except runner.Stopped as stopped:
        # Again, for a signal that came before the first began.
        runner.end_started()
        runner.say(f"stopped by {signal.Signals(stopped.signum).name}: "
                   f"{runner.ended_text(runner.ENDED)}")
        return 128 + stopped.signum
