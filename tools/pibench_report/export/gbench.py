"""A result in Google Benchmark's JSON, the form `--benchmark_format=json`
writes, for the tools that read it: compare.py of Debian's
libbenchmark-tools, and CI dashboards.

Each row is a benchmark named by what ran (pibench/threads:4,
pibench-mpi/ranks:8/threads:2) with one entry per timed run and the
aggregates Google Benchmark adds for repetitions (mean, median, stddev, cv).
The context holds Google Benchmark's fields beside the result's own.
pibench times the wall clock alone, so cpu_time, which the readers require,
repeats real_time; the context says so."""

import os
import statistics

from . import jsonfile

TIME_UNIT = "ms"
# Google Benchmark's own context fields, which the result's may not overwrite.
OWN_CONTEXT = ("date", "host_name", "executable", "num_cpus", "mhz_per_cpu",
               "cpu_scaling_enabled", "load_avg", "library_build_type")
CPUINFO = "/proc/cpuinfo"


def gbench_date(date):
    """2026-12-19T08:04:19Z as Google Benchmark writes it: 2026-12-19T08:04:19+00:00."""
    if isinstance(date, str) and date.endswith("Z"):
        return date[:-1] + "+00:00"
    return date


def processor_mhz():
    """The first processor's clock as /proc/cpuinfo says, or None."""
    try:
        with open(CPUINFO) as f:
            for line in f:
                if line.startswith("cpu MHz"):
                    return round(float(line.split(":", 1)[1]))
    except (OSError, ValueError):
        pass
    return None


def mpi_ran(document):
    """Whether the thread sweep's teams were pibench-mpi's (--fixed-teams)."""
    context = document.get("context") or {}
    return bool(context.get("fixed_teams", document.get("fixed_teams", False)))


def row_name(document, sweep, row):
    # A weak sweep's rows each run steps of their own, which the name says.
    steps = f"steps:{row['steps']}/" if document.get("mode") == "weak" and "steps" in row else ""
    if sweep == "threads":
        if mpi_ran(document):
            return f"pibench-mpi/ranks:1/{steps}threads:{row['threads']}"
        return f"pibench/{steps}threads:{row['threads']}"
    if row.get("ranks") is None:  # the layouts' pibench row, "no MPI"
        return f"pibench/threads:{row['threads']}"
    return f"pibench-mpi/ranks:{row['ranks']}/{steps}threads:{row['threads']}"


def milliseconds(seconds):
    return round(seconds * 1000.0, 6)


def short_label(row):
    teams = row.get("teams") if "teams" in row else [row.get("team")]
    shown = ",".join("?" if t is None else str(t) for t in teams or [None])
    return f"short team: {shown} of {row.get('threads')} threads ran"


def entries(document, sweep):
    benchmarks = []
    families = {}  # program: its index, and how many of its rows so far
    for row in document["results"]:
        name = row_name(document, sweep, row)
        family = families.setdefault(name.split("/", 1)[0], [len(families), 0])
        family_index, instance = family[0], family[1]
        family[1] += 1
        times = [float(t) for t in row["times"]]
        common = {"family_index": family_index, "per_family_instance_index": instance,
                  "run_name": name, "repetitions": len(times), "threads": row.get("threads")}
        ours = {}
        if "teams" in row:
            ours["teams"] = row["teams"]
        elif "team" in row:
            ours["team"] = row["team"]
        if row.get("short"):
            ours["label"] = short_label(row)
        # The divider's bound, as counters beside the times.
        if row.get("bound_s") is not None:
            ours["bound_ms"] = milliseconds(row["bound_s"])
            ours["of_bound"] = row["of_bound"]
        for index, t in enumerate(times):
            benchmarks.append({"name": name, **common, "run_type": "iteration",
                               "repetition_index": index, "iterations": 1,
                               "real_time": milliseconds(t), "cpu_time": milliseconds(t),
                               "time_unit": TIME_UNIT, **ours})
        if len(times) < 2:
            # Google Benchmark writes aggregates of repeated runs only.
            continue
        mean = statistics.fmean(times)
        spread = statistics.stdev(times)
        aggregates = [("mean", "time", milliseconds(mean)),
                      ("median", "time", milliseconds(statistics.median(times))),
                      ("stddev", "time", milliseconds(spread)),
                      ("cv", "percentage", spread / mean if mean > 0 else 0.0)]
        for aggregate, unit, value in aggregates:
            benchmarks.append({"name": f"{name}_{aggregate}", **common, "run_type": "aggregate",
                               "aggregate_name": aggregate, "aggregate_unit": unit,
                               "iterations": len(times), "real_time": value, "cpu_time": value,
                               "time_unit": TIME_UNIT, **ours})
    return benchmarks


def gbench_document(document, sweep):
    """The Google Benchmark form of a result document (as scaling.json holds it)."""
    context = document.get("context") or {}
    processor = context.get("processor") or {}
    loads = (context.get("load_average") or {}).get("before")
    program = context.get("program") or {}
    own = {
        "date": gbench_date(context.get("date")),
        "host_name": context.get("host"),
        "executable": program.get("path") or document.get("program"),
        "num_cpus": processor.get("online") or (document.get("processor") or {}).get("count"),
        "mhz_per_cpu": processor_mhz(),
        "load_avg": loads if isinstance(loads, list) else [],
        "cpu_time_note": "not measured: pibench times the wall clock, so cpu_time repeats "
                         "real_time",
    }
    if context.get("governor") is not None:
        own["cpu_scaling_enabled"] = context["governor"] != "performance"
    beside = {k: v for k, v in context.items() if k not in OWN_CONTEXT}
    beside.update(sweep=sweep, mode=document.get("mode", "strong"), steps=document.get("steps"),
                  repeat=document.get("repeat"),
                  warnings=document.get("warnings", []))
    return {"context": {**{k: v for k, v in own.items() if v is not None}, **beside},
            "benchmarks": entries(document, sweep)}


def write_beside(result_path, document, sweep):
    """NAME.gbench.json beside the result NAME.json, of its document."""
    stem, _ = os.path.splitext(str(result_path))
    jsonfile.write(stem + ".gbench.json", gbench_document(document, sweep))
    return stem + ".gbench.json"

