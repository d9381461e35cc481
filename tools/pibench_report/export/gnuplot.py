"""The plots, drawn by gnuplot where it is installed: a sweep's speedup or weak
efficiency, the layouts' bars, compare's two sides and a history row over
time. Each script starts with the one preamble."""

import shutil
import subprocess

from ..fits import POOR_R2
from ..result import KEYS, key_text


def gnuplot_text(text):
    """A double-quoted gnuplot string, in which \\n breaks the line."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def preamble(png_path, title, x_label, y_label):
    """What every plot begins with: the PNG it draws, its title and axes."""
    return (f"set terminal pngcairo size 860,600 noenhanced\n"
            f"set output {gnuplot_text(str(png_path))}\n"
            f"set title {gnuplot_text(title)}\n"
            f"set xlabel '{x_label}'\n"
            f"set ylabel '{y_label}'\n")


def run(script):
    """Runs a gnuplot script; returns a one-line complaint when it cannot."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return ("gnuplot not found, so no plot; install it with: apt-get install gnuplot-nox "
                "(with sudo unless root)")
    result = subprocess.run([gnuplot], input=script, capture_output=True, text=True)
    if result.returncode != 0:
        return f"gnuplot failed, so no plot: {result.stderr.strip()}"
    return None


def fit_name(fit):
    """The fitted law's key entry: its fraction and interval, and whether the
    fit is poor (a longer entry would not fit, and gnuplot drops the key)."""
    low, high = fit["ci"]
    law, symbol = ("Amdahl", "f") if fit["model"] == "amdahl" else ("Gustafson", "s")
    name = f"{law} fit, {symbol} = {fit['serial_fraction']:.3f} (95% CI {low:.3f} to {high:.3f})"
    return name + (": poor fit" if fit.get("assessment") == "poor" else "")


def fit_caption(fit):
    """Under the plot's title, as the text says of a poor fit: why, and on a
    line of its own what made the machine busy; None where the fit is not
    poor."""
    if fit.get("assessment") != "poor":
        return None
    why = ([f"R² {fit['r2']:.3f}"] if fit["r2"] < POOR_R2 else []) + (
        [f"residuals {fit['residual_trend']} with P"] if fit.get("residual_trend") else [])
    caption = "poor fit" + (f" ({'; '.join(why)})" if why else "")
    # A line each: the title is centred, and a longer line is cut at its ends.
    return caption + (f"\nthe machine was busy: {fit['busy']}" if fit.get("busy") else "")


def fit_curve(fit, base=None):
    """The fitted law as a gnuplot series over the counts from 1, on the
    points' own scale: the measured one-thread median base (None: the
    fitted T1) over the law's time, T(1)/T(P). Amdahl's law has
    T(P) = T1 (f + (1 - f)/P), so the speedup base/T1 / (f + (1 - f)/P);
    Gustafson's, P T1/T(P) = s + (1 - s) P, has T(P) = T1 / (1 - s + s/P),
    so the weak efficiency base/T1 (1 - s + s/P)."""
    f = repr(fit["serial_fraction"])
    scale = repr(1.0 if base is None else base / fit["t1_s"])
    if fit["model"] == "amdahl":
        law = f"{scale} / ({f} + (1 - {f}) / x)"
    else:
        law = f"{scale} * (1 - {f} + {f} / x)"
    return (f"(x >= 1 ? {law} : NaN) with lines lw 2 lc rgb '#e76f51' "
            f"title {gnuplot_text(fit_name(fit))}")


def plot_sweep(csv_path, png_path, title, x_label, x_max, base, capacity, columns, weak=False,
               fit=None, short=False, bounded=False):
    """The speedup plot, or with weak the weak efficiency's, and the fitted
    law beside the points. base: the one-thread median the points are drawn
    over, None where that row ran short. columns names the CSV's columns,
    from 1: asked (the threads asked of each process), team, min, max,
    measured (the speedup or the weak efficiency) and capacity. short: some
    row ran fewer threads than asked, which the axis marks."""
    data = gnuplot_text(str(csv_path))
    c = columns
    ideal = "(1)" if weak else "1"
    series = [f"{data} using 1:{ideal} with lines dashtype 2 title 'ideal'"]
    if capacity:
        series.append(f"{data} using 1:{c['capacity']} with linespoints pointtype 5 "
                      "title 'capacity: independent one-thread processes'")
    over = 1 if base is None else base
    series.append(f"{data} using 1:{c['measured']}:({over}/column({c['max']})):"
                  f"({over}/column({c['min']})) with yerrorlines pointtype 7 "
                  "title 'measured (min to max)'")
    if fit:
        series.append(fit_curve(fit, base))
    if bounded and base is not None:
        # The divider's bound in the plot's own terms: the speedup (weak
        # efficiency) a row would show at its bound, over the measured
        # one-thread median.
        series.append(f"{data} using 1:(valid({c['bound']}) ? {base}/column({c['bound']}) : NaN) "
                      "with linespoints dashtype 3 pointtype 4 lc rgb '#2a9d8f' title "
                      + gnuplot_text("the divider's bound"))
    # Rows whose team was smaller than asked have no figure: a mark on the
    # axis says that one ran there, and that the runtime cut it; the key
    # lists it only where one did.
    figure = "weak efficiency" if weak else "speedup"
    if short:
        series.append(f"{data} using 1:(valid({c['team']}) && column({c['team']}) < "
                      f"column({c['asked']}) ? 0 : NaN) with points pointtype 2 pointsize 2.5 "
                      f"lw 2 lc rgb 'red' title 'fewer threads ran than asked: no {figure} "
                      "drawn'")
    bottom = -0.025 if weak else -max(1, x_max) / 40
    y_label = "weak efficiency T(1)/T(P)" if weak else "speedup"
    caption = fit_caption(fit) if fit else None
    if caption:
        title += "\n" + caption
    return run(preamble(png_path, title, x_label, y_label) + f"""\
set datafile separator ','
set datafile missing ''
set key {"bottom left" if weak else "top left"}
set grid
set samples 400
set xrange [0:{x_max + max(1, x_max // 16)}]
set yrange [{bottom}:*]
plot {', '.join(series)}
""")


def plot_layouts(csv_path, png_path, title, count, short=0):
    """One bar per layout, min to max as error bars, the best in its own colour,
    and hatched the `short` layouts that ran short, which have no relative
    speed: the key lists what some bar shows."""
    data = gnuplot_text(str(csv_path))
    best = (f"     {data} skip 1 using 0:(column(8) >= 0.9995 ? column(5) : NaN) with boxes "
            "lc rgb '#d9534f' \\\n        title 'best', \\\n" if short < count else "")
    hatched = (f"     {data} skip 1 using 0:(valid(8) ? NaN : column(5)) with boxes fill "
               "pattern 4 \\\n        lc rgb '#555555' title 'fewer threads ran than asked: not "
               "compared', \\\n" if short else "")
    return run(preamble(png_path, title, "ranks x threads", "seconds") + f"""\
set datafile separator ','
set datafile missing ''
set xrange [-0.6:{count - 0.4}]
set yrange [0:*]
set grid ytics
set style fill solid 0.6 border -1
set boxwidth 0.6
set key top left
plot {data} skip 1 using 0:5:xtic(1) with boxes lc rgb '#4a7ebb' title 'median', \\
{best}{hatched}     {data} skip 1 using 0:5:6:7 with yerrorbars lc rgb 'black' pointtype 0 title 'min to max'
""")


def plot_compare(path, comparison):
    """Each row's change as compare judged it: the estimate of new over base
    with its interval, over the pairs' own ratios where the runs were
    paired; the band of +-min-change about 1 that no change must lie within."""
    base, new, sweep, rows = (comparison["base"], comparison["new"], comparison["sweep"],
                              comparison["rows"])
    least = comparison["min_change"]
    numeric = sweep != "layouts"
    estimates, pairs, left = [], [], []
    for index, r in enumerate(rows):
        x = r["key"] if numeric else index
        label = gnuplot_text(key_text(sweep, r["key"]))
        if r["change"] is None or r["change_low"] is None:
            left.append(f"{x} {label} 1")
            continue
        estimates.append(f"{x} {label} {1 + r['change']} {1 + r['change_low']} "
                         f"{1 + r['change_high']}")
        if comparison["paired"] and r["base_runs"] == r["new_runs"]:
            pairs += [f"{x} {y / b}" for b, y in zip(r["base_times"], r["new_times"]) if b > 0]
    xtics = "" if numeric else ":xtic(2)"
    x_label = {"threads": "threads asked", "ranks": "ranks", "layouts": "ranks x threads"}[sweep]
    if numeric:
        top = max(r["key"] for r in rows)
        xrange = f"set xrange [0:{top + max(1, top // 16)}]"
    else:
        xrange = f"set xrange [-0.6:{len(rows) - 0.4}]"
    title = (f"pibench {base['steps']} steps, {sweep} sweep: new over base, with the "
             f"intervals of the verdicts\nbase {base['path']} against new {new['path']}")
    series = [f"{1 - least} with lines dashtype 2 lc rgb '#888888' "
              f"title 'no change: within \u00b1{least * 100:g}%'",
              f"{1 + least} with lines dashtype 2 lc rgb '#888888' notitle",
              "1 with lines lc rgb 'black' notitle"]
    blocks = []
    if pairs:
        blocks.append("$pairs << EOD\n" + "\n".join(pairs) + "\nEOD")
        series.append("$pairs using 1:2 with points pointtype 1 lc rgb '#9bb7d4' "
                      "title 'each pair: new over base'")
    if estimates:
        blocks.append("$rows << EOD\n" + "\n".join(estimates) + "\nEOD")
        series.append(f"$rows using 1:3:4:5{xtics} with yerrorbars pointtype 7 pointsize 1.5 "
                      "lw 2 lc rgb '#d9534f' title 'estimate and interval'")
    if left:
        blocks.append("$left << EOD\n" + "\n".join(left) + "\nEOD")
        series.append(f"$left using 1:3{xtics} with points pointtype 6 pointsize 2.5 "
                      "lc rgb 'black' title 'fewer threads ran than asked: left out'")
    return run(preamble(path, title, x_label, "new time over base time") + f"""\
set key top right
set grid
{xrange}
set yrange [*:*]
{chr(10).join(blocks)}
plot {', '.join(series)}
""")


def plot_history(path, series, sweep, key, steps, changes=()):
    """A row's medians over time, a line per host and version; those check
    leaves out ringed, and the first result after each change marked."""
    groups = {}
    for r, row, m, d, left_out in series:
        host, version = ("-" if v is None else str(v) for v in (r["host"], r["version"]))
        groups.setdefault(f"{host}, {version}", []).append(
            f"{r['date'] or '1970-01-01T00:00:00Z'} {m} {min(row['times'])} {max(row['times'])} "
            f"{1 if left_out else 0} {1 if r['date'] in changes else 0}")
    blocks, plots = [], []
    for k, (label, lines) in enumerate(groups.items()):
        blocks.append(f"$s{k} << EOD\n" + "\n".join(lines) + "\nEOD")
        plots.append(f"$s{k} using 1:2:3:4 with yerrorlines pointtype 7 "
                     f"title {gnuplot_text(label)}")
        if any(line.split()[4] == "1" for line in lines):
            plots.append(f"$s{k} using 1:($5 > 0 ? $2 : NaN) with points pointtype 6 "
                         "pointsize 2.5 lc rgb 'black' title 'left out by check'")
        if any(line.split()[5] == "1" for line in lines):
            plots.append(f"$s{k} using 1:($6 > 0 ? $2 : NaN) with points pointtype 9 "
                         "pointsize 3 lc rgb '#d9534f' title 'a change: the first result after it'")
    # The program whose runs the row times, as the store names it.
    programs = sorted({r["program"] for r, *_ in series if r["program"]}) or ["pibench"]
    title = (f"{' and '.join(programs)} {steps} steps, {sweep} sweep: {KEYS[sweep]} "
             f"{key_text(sweep, key)}, median run time over time")
    return run(preamble(path, title, "date (UTC)", "median seconds (bars: min to max)") + f"""\
set xdata time
set timefmt '%Y-%m-%dT%H:%M:%SZ'
set format x "%m-%d\\n%H:%M"
set yrange [0:*]
set key bottom right
set grid
{chr(10).join(blocks)}
plot {', '.join(plots)}
""")
