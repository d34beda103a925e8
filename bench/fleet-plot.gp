# The runner over simulated labs beside the runner before it: wall time against the floor (the
# same device commands run in the devices directly), and the CPU of its whole process tree per
# device, against the number of devices (1 host at 100, then 5 and 10).
# gnuplot -e "data='fleet.tsv'; out='fleet.png'" fleet-plot.gp
# data: bench/fleet --results lines: runner devices hosts runner_s floor_s ratio
#       tree_cpu_ms_per_device own_cpu_ms_per_device MiB fds
set terminal pngcairo size 1000,420 font ",10"
set output out
set multiplot layout 1,2 title "run-on-device --all over simulated hosts (medians)"
set xlabel "devices"
set grid
set key top left
set logscale x
set xrange [70:1400]
set ylabel "runner wall ÷ floor wall"
set yrange [0:*]
plot data using (strcol(1) eq "this" ? $2 : 1/0):6 with linespoints title "one event loop", \
     data using (strcol(1) ne "this" ? $2 : 1/0):6 with linespoints title "threads and adb clients", \
     1.25 with lines dashtype 2 lc rgb "gray" title "goals: 1.25 at 100, 1.2 at 500 and 1000", \
     1.2 with lines dashtype 3 lc rgb "gray" notitle
set ylabel "CPU of the whole process tree per device (ms)"
plot data using (strcol(1) eq "this" ? $2 : 1/0):7 with linespoints title "one event loop", \
     data using (strcol(1) ne "this" ? $2 : 1/0):7 with linespoints title "threads and adb clients", \
     5 with lines dashtype 2 lc rgb "dark-green" title "goal at 100: 5 ms", \
     4 with lines dashtype 3 lc rgb "dark-green" title "goal at 500 and 1000: 4 ms"
unset multiplot
