"""The report's commands, each a short sequence of named steps: the sweep,
compare and history."""
