# The rate policy's target over time through the impairment proxy, from the trace the end-to-end rate test
# writes: columns seconds, target Mbit/s, link limit Mbit/s (0: unlimited).
# Run: gnuplot -e "data='rate_through_proxy.dat'; out='rate_through_proxy.png'" e2e_rate_trace.gp
set terminal pngcairo size 1000,520 font ",11"
set output out
set title "Target bit rate of one viewer through a 5 Mbit/s limit"
set xlabel "time (s)"
set ylabel "Mbit/s"
set yrange [0:*]
set grid
set key top right
plot data using 1:2 with steps lw 2 title "target", \
     data using 1:($3 > 0 ? $3 : 1/0) with lines dt 2 lw 2 title "link limit"
