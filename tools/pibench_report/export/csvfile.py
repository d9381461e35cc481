"""The CSV files: a sweep's rows (scaling.csv, layouts.csv) and compare's
(compare.csv)."""

import csv

# compare.csv's columns after the row's key.
COMPARE_COLUMNS = ["base_median_s", "new_median_s", "change", "change_low", "change_high",
                   "p_value", "verdict", "base_runs", "new_runs", "base_short", "new_short",
                   "test", "level", "way"]


def sweep_value(value):
    if value is None:
        return ""
    if isinstance(value, list):
        return ("; " if value and isinstance(value[0], str) else " ").join(map(str, value))
    return f"{value:.3f}" if isinstance(value, float) else str(value)


def write_sweep(rows, columns, path):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(columns)
        for r in rows:
            writer.writerow([sweep_value(r[c]) for c in columns])


def compare_value(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "yes" if value else "no"
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def write_compare(path, key_name, rows, mean):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow([key_name] + COMPARE_COLUMNS)
        for r in rows:
            writer.writerow([r["key"]] + [compare_value(r[c]) for c in COMPARE_COLUMNS])
        if mean is not None:
            writer.writerow(["geomean", compare_value(mean["base_s"]),
                             compare_value(mean["new_s"]), compare_value(mean["change"])]
                            + [""] * (len(COMPARE_COLUMNS) - 3))
