# The runner over simulated labs against its floor (the same device commands run in the devices
# directly), and its own CPU per device, against the number of devices.
# gnuplot -e "data='fleet.tsv'; out='fleet.png'" fleet-plot.gp
# data: bench/fleet --results lines: devices hosts runner_s floor_s ratio cpu_ms_per_device MiB fds
set terminal pngcairo size 1000,420 font ",10"
set output out
set multiplot layout 1,2 title "run-on-device --all over simulated hosts (medians)"
set xlabel "devices (1 host up to 100, then 5 hosts)"
set grid
set key top left
set ylabel "wall time (s)"
plot data using 1:3 with linespoints title "runner", data using 1:4 with linespoints title "floor"
set ylabel "runner wall ÷ floor wall"
set y2label "runner's own CPU per device (ms)"
set yrange [0:2]
set y2range [0:20]
set ytics nomirror
set y2tics
set key top right
plot data using 1:5 with linespoints title "runner ÷ floor", \
     data using 1:6 axes x1y2 with linespoints title "runner CPU per device (ms)", \
     1.3 with lines dashtype 2 lc rgb "gray" title "goals: ÷ floor 1.3 at 100, 1.5 at 500", \
     1.5 with lines dashtype 2 lc rgb "gray" notitle, \
     3 axes x1y2 with lines dashtype 3 lc rgb "dark-green" title "goal: 3 ms CPU per device"
unset multiplot
