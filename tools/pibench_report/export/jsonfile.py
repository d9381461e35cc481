"""JSON files: indented, with a final newline."""

import json


def write(path, document):
    with open(path, "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")
