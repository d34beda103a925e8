# The runner from 100 to 10 000 devices (1, 10 and 50 simulated hosts), one run of each size
# of 2026-12-21: wall against the floor, CPU of its process tree per device, and its peak
# memory, against the number of devices. The floor runs every device at once at 100 and 1000,
# and 600 at a time at 10 000, as many as the runner had in flight (--jobs 600).
# gnuplot -e "data='scale.tsv'; out='scale.png'" scale-plot.gp
# data: bench/fleet --results lines: runner devices hosts runner_s floor_s ratio
#       tree_cpu_ms_per_device own_cpu_ms_per_device MiB fds
set terminal pngcairo size 1200,400 font ",10"
set output out
set multiplot layout 1,3 title "run-on-device --all from 100 to 10 000 simulated devices"
set xlabel "devices"
set grid
set key top left
set logscale x
set xrange [70:14000]
set ylabel "runner wall ÷ floor wall"
set yrange [0:*]
plot data using 2:6 with linespoints title "this", \
     1.2 with lines dashtype 2 lc rgb "gray" title "goal: 1.2"
set ylabel "CPU of the runner's tree per device (ms)"
plot data using 2:7 with linespoints title "this", \
     4 with lines dashtype 2 lc rgb "dark-green" title "goal at 100: 4 ms", \
     2.5 with lines dashtype 3 lc rgb "dark-green" title "goal at 1000: 2.5 ms"
set key center left
set ylabel "peak memory of the runner (MiB)"
plot data using 2:9 with linespoints title "this", \
     256 with lines dashtype 2 lc rgb "red" title "goal at 10 000: 256 MiB", \
     48 with lines dashtype 3 lc rgb "red" title "goal at 1000: 48 MiB"
unset multiplot
