"""The files of a sweep's result: its CSV, its JSON, the same in Google
Benchmark's JSON, and its plot."""

import os
from pathlib import Path

from .. import result
from . import csvfile, gbench, gnuplot


def sweep_files(plan, document, rows, fit, folder):
    """A sweep's files in folder; a complaint where the plot could not be
    drawn, else None."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    stem = "layouts" if plan.sweep == "layouts" else "scaling"
    columns = result.columns(plan.sweep, plan.weak)
    csv_path = folder / f"{stem}.csv"
    csvfile.write_sweep(rows, columns, csv_path)
    result.write(folder / f"{stem}.json", document)
    gbench.write_beside(folder / f"{stem}.json", document, plan.sweep)
    processor = document["processor"]
    machine = f"{processor['model']}, {processor['count']} processors"
    if plan.sweep == "layouts":
        return gnuplot.plot_layouts(csv_path, folder / "layouts.png",
                                    f"pibench-mpi {plan.steps} steps: ranks x threads on "
                                    f"{plan.layouts} processors\n{machine}", len(rows),
                                    sum(r["short"] for r in rows))
    # The CSV's columns the plot draws, counted from 1.
    plotted = {"asked": "threads", "team": "team", "min": "min_s", "max": "max_s",
               "measured": "weak_efficiency" if plan.weak else "speedup",
               "capacity": "capacity_efficiency" if plan.weak else "capacity_speedup",
               "bound": "bound_s"}
    plotted = {k: columns.index(v) + 1 for k, v in plotted.items() if v in columns}
    x_label, x_max = (("ranks", rows[-1]["ranks"]) if plan.sweep == "ranks"
                      else ("threads asked", rows[-1]["threads"]))
    return gnuplot.plot_sweep(csv_path, folder / "scaling.png", title(plan, rows, machine),
                              x_label, x_max, None if rows[0]["short"] else rows[0]["median_s"],
                              not plan.mpi and plan.capacity, plotted, plan.weak, fit,
                              any(r["short"] for r in rows),
                              any(r.get("bound_s") is not None for r in rows))


def title(plan, rows, machine):
    if plan.sweep == "ranks":
        if plan.weak:
            return (f"pibench-mpi {plan.steps} steps a rank (weak scaling), "
                    f"{rows[0]['threads']} thread(s) per rank\n{machine}")
        return (f"pibench-mpi {plan.steps} steps, {rows[0]['threads']} thread(s) per "
                f"rank: speedup over 1 rank\n{machine}")
    fixed = ", fixed teams (pibench-mpi, one rank)" if plan.fixed_teams else ""
    if plan.weak:
        return f"pibench {plan.steps} steps a thread (weak scaling){fixed}\n{machine}"
    return f"pibench {plan.steps} steps{fixed}: speedup over 1 thread\n{machine}"


def writable(folder):
    """Why the report cannot be written into folder, or None. The check
    leaves behind no folder it made: a run that ends with nothing to write
    leaves no empty --out (the outputs make it when there is)."""
    missing, above = [], Path(os.path.abspath(folder))
    while not os.path.lexists(above) and above != above.parent:
        missing.append(above)
        above = above.parent
    try:
        folder.mkdir(parents=True, exist_ok=True)
        probe = folder / ".scaling-report-probe"
        probe.write_text("")
        probe.unlink()
    except OSError as error:
        return f"cannot write to --out {folder}: {error.strerror or error}"
    finally:
        for made in missing:  # the deepest first
            try:
                made.rmdir()
            except OSError:
                pass
    return None
