# Wall time and peak memory against output size, driver and Python harness.
# gnuplot -e "data='plot.dat'; out='plot.png'" plot.gp
set terminal pngcairo size 1000,420 font ",10"
set output out
set multiplot layout 1,2 title "pm flood: driver vs Python subprocess harness"
set logscale x 2
set format x "%.0b%B"
set xlabel "output size (bytes)"
set key top left
set grid
set logscale y
set ylabel "median wall time (ms)"
plot data using 1:2 with linespoints title "driver", data using 1:3 with linespoints title "Python"
set ylabel "peak RSS (MiB)"
plot data using 1:4 with linespoints title "driver", data using 1:5 with linespoints title "Python"
unset multiplot
