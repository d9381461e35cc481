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


def plot(csv_path, png_path, title, x_label, x_max, base, capacity, columns):
    """The speedup plot. columns names the CSV's columns, from 1: asked (the
    threads asked of each process), team, min, max, speedup and capacity."""
    data = gnuplot_text(str(csv_path))
    c = columns
    series = [f"{data} using 1:1 with lines dashtype 2 title 'ideal'"]
    if capacity:
        series.append(f"{data} using 1:{c['capacity']} with linespoints pointtype 5 "
                      "title 'capacity: independent one-thread processes'")
    series.append(f"{data} using 1:{c['speedup']}:({base}/column({c['max']})):"
                  f"({base}/column({c['min']})) with yerrorlines pointtype 7 "
                  "title 'measured (min to max)'")
    # Rows whose team was smaller than asked have no speedup: a mark on the
    # axis says that one ran there, and that the runtime cut it.
    series.append(f"{data} using 1:(valid({c['team']}) && column({c['team']}) < "
                  f"column({c['asked']}) ? 0 : NaN) with points pointtype 2 pointsize 2.5 "
                  "lw 2 lc rgb 'red' title 'fewer threads ran than asked: no speedup drawn'")
    return run_gnuplot(f"""
set terminal pngcairo size 860,600 noenhanced
set output {gnuplot_text(str(png_path))}
set datafile separator ','
set datafile missing ''
set title {gnuplot_text(title)}
set xlabel '{x_label}'
set ylabel 'speedup'
set key top left
set grid
set xrange [0:{x_max + max(1, x_max // 16)}]
set yrange [{-max(1, x_max) / 40}:*]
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


