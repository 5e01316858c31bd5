# Latency and wall time by N for the scale runs of ./run bench.
#   gnuplot -e "data='scale_latency.dat'; out='scale_latency.png'" scale_latency.gp
set terminal pngcairo size 1400,560 font ",11"
set output out
set multiplot layout 1,2 title "Overlapping flag-clear reports over loopback HTTPS (medians of the runs; this machine only)"
set logscale xy
set grid
# Room below the lines for the key.
set key bottom right
set xlabel "N (requests in the run)"

set title "Latency per request: p50 (solid), p99 (dashed)"
set ylabel "ms from hand-over to answer"
set yrange [0.05:*]
plot data using 1:2 with linespoints lw 2 lc rgb "#1f77b4" title "library: p50", \
     data using 1:3 with linespoints lw 1 dt 2 lc rgb "#1f77b4" title "library: p99", \
     data using 1:4 with linespoints lw 2 lc rgb "#2ca02c" title "libcurl multi (floor): p50", \
     data using 1:5 with linespoints lw 1 dt 2 lc rgb "#2ca02c" title "libcurl multi (floor): p99", \
     data using 1:6 with linespoints lw 2 lc rgb "#ff7f0e" title "multi, all N added at once: p50", \
     data using 1:7 with linespoints lw 1 dt 2 lc rgb "#ff7f0e" title "multi, all N added at once: p99", \
     data using 1:8 with linespoints lw 2 lc rgb "#d62728" title "thread per request: p50", \
     data using 1:9 with linespoints lw 1 dt 2 lc rgb "#d62728" title "thread per request: p99"

set title "Wall time of the whole run"
set ylabel "ms"
set yrange [0.5:*]
plot data using 1:10 with linespoints lw 2 lc rgb "#1f77b4" title "library", \
     data using 1:11 with linespoints lw 2 lc rgb "#2ca02c" title "libcurl multi (floor)", \
     data using 1:12 with linespoints lw 2 lc rgb "#ff7f0e" title "multi, all N added at once", \
     data using 1:13 with linespoints lw 2 lc rgb "#d62728" title "thread per request"
unset multiplot
