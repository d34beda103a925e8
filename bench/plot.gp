# The driver's wall time as a ratio to the floors, and peak memory, against output size.
# gnuplot -e "data='plot.dat'; out='plot.png'" plot.gp
set terminal pngcairo size 1000,420 font ",10"
set output out
set multiplot layout 1,2 title "pm flood: the driver against its floors"
set logscale x 2
set format x "%.0b%B"
set xlabel "output size (bytes)"
set key top left
set grid
set ylabel "driver wall time ÷ contender's (median)"
set key bottom left
plot data using 1:2 with linespoints title "÷ floor (the loop, nothing judged)", \
     data using 1:3 with linespoints title "÷ bare 512-byte reader", \
     data using 1:4 with linespoints title "÷ dd bs=512", \
     1 with lines dashtype 2 lc rgb "gray" notitle
set logscale y
set key top left
set ylabel "peak RSS (MiB)"
plot data using 1:5 with linespoints title "driver", data using 1:6 with linespoints title "Python"
unset multiplot
