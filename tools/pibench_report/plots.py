"""The plots, drawn by gnuplot where it is installed."""

import shutil
import subprocess


def gnuplot_text(text):
    """A double-quoted gnuplot string, in which \\n breaks the line."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def run_gnuplot(script):
    """Runs a gnuplot script; returns a one-line complaint when it cannot."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return ("gnuplot not found, so no plot; install it with: apt-get install gnuplot-nox "
                "(with sudo unless root)")
    result = subprocess.run([gnuplot], input=script, capture_output=True, text=True)
    if result.returncode != 0:
        return f"gnuplot failed, so no plot: {result.stderr.strip()}"
    return None


def fit_curve(fit):
    """The fitted law as a gnuplot series over the counts from 1: the speedup
    Amdahl's law gives, or the weak efficiency Gustafson's gives."""
    f = repr(fit["serial_fraction"])
    low, high = fit["ci"]
    if fit["model"] == "amdahl":
        law, name = f"1 / ({f} + (1 - {f}) / x)", f"Amdahl fit, f = {fit['serial_fraction']:.3f}"
    else:
        law, name = f"1 - {f} + {f} / x", f"Gustafson fit, s = {fit['serial_fraction']:.3f}"
    return (f"(x >= 1 ? {law} : NaN) with lines lw 2 lc rgb '#e76f51' "
            f"title '{name} (95% CI {low:.3f} to {high:.3f})'")


def plot(csv_path, png_path, title, x_label, x_max, base, capacity, columns, weak=False,
         fit=None):
    """The speedup plot, or with weak the weak efficiency's, and the fitted
    law beside the points. columns names the CSV's columns, from 1: asked (the
    threads asked of each process), team, min, max, measured (the speedup or
    the weak efficiency) and capacity."""
    data = gnuplot_text(str(csv_path))
    c = columns
    ideal = "(1)" if weak else "1"
    series = [f"{data} using 1:{ideal} with lines dashtype 2 title 'ideal'"]
    if capacity:
        series.append(f"{data} using 1:{c['capacity']} with linespoints pointtype 5 "
                      "title 'capacity: independent one-thread processes'")
    series.append(f"{data} using 1:{c['measured']}:({base}/column({c['max']})):"
                  f"({base}/column({c['min']})) with yerrorlines pointtype 7 "
                  "title 'measured (min to max)'")
    if fit:
        series.append(fit_curve(fit))
    # Rows whose team was smaller than asked have no figure: a mark on the
    # axis says that one ran there, and that the runtime cut it.
    figure = "weak efficiency" if weak else "speedup"
    series.append(f"{data} using 1:(valid({c['team']}) && column({c['team']}) < "
                  f"column({c['asked']}) ? 0 : NaN) with points pointtype 2 pointsize 2.5 "
                  f"lw 2 lc rgb 'red' title 'fewer threads ran than asked: no {figure} drawn'")
    bottom = -0.025 if weak else -max(1, x_max) / 40
    return run_gnuplot(f"""
set terminal pngcairo size 860,600 noenhanced
set output {gnuplot_text(str(png_path))}
set datafile separator ','
set datafile missing ''
set title {gnuplot_text(title)}
set xlabel '{x_label}'
set ylabel '{"weak efficiency T(1)/T(P)" if weak else "speedup"}'
set key {"bottom left" if weak else "top left"}
set grid
set samples 400
set xrange [0:{x_max + max(1, x_max // 16)}]
set yrange [{bottom}:*]
plot {', '.join(series)}
""")


def plot_layouts(csv_path, png_path, title, count):
    """One bar per layout, min to max as error bars, the best in its own colour,
    and hatched the layouts that ran short, which have no relative speed."""
    data = gnuplot_text(str(csv_path))
    return run_gnuplot(f"""
set terminal pngcairo size 860,600 noenhanced
set output {gnuplot_text(str(png_path))}
set datafile separator ','
set datafile missing ''
set title {gnuplot_text(title)}
set xlabel 'ranks x threads'
set ylabel 'seconds'
set xrange [-0.6:{count - 0.4}]
set yrange [0:*]
set grid ytics
set style fill solid 0.6 border -1
set boxwidth 0.6
set key top left
plot {data} skip 1 using 0:5:xtic(1) with boxes lc rgb '#4a7ebb' title 'median', \\
     {data} skip 1 using 0:(column(8) >= 0.9995 ? column(5) : NaN) with boxes lc rgb '#d9534f' \\
        title 'best', \\
     {data} skip 1 using 0:(valid(8) ? NaN : column(5)) with boxes fill pattern 4 \\
        lc rgb '#555555' title 'fewer threads ran than asked: not compared', \\
     {data} skip 1 using 0:5:6:7 with yerrorbars lc rgb 'black' pointtype 0 title 'min to max'
""")


