# The benchmark's figures from the data vexo_bench leaves in `dir`:
#   gnuplot -e "dir='build/bench'" bench/plots.gp
# writes throughput, latency-cdf and where-time-goes, each as PNG and SVG.
if (!exists("dir")) dir = "build/bench"
# With an old daemon measured beside (vexo_bench --old-hostd), its line too.
old = system("test -s '".dir."/throughput-old.dat' && echo 1 || echo 0") + 0

set encoding utf8
set datafile commentschars "#"
set grid
set key top left

do for [format in "pngcairo svg"] {
    extension = format eq "svg" ? ".svg" : ".png"
    if (format eq "svg") {
        set terminal svg size 800,500 dynamic font "sans,12" background "white"
    } else {
        set terminal pngcairo size 800,500 font "sans,10"
    }

    set output dir."/throughput".extension
    set title "Host version queries per second, one new connection each"
    set xlabel "client threads"
    set ylabel "thousand requests per second"
    set logscale x 2
    set xtics (1, 2, 4, 8, 16, 32, 64)
    set xrange [0.8:80]
    set yrange [0:*]
    set key top left
    if (old) {
        plot dir."/throughput.dat" using 1:2:3:4 with yerrorlines lw 2 pt 7 title "library → pexa-hostd", \
             ""                    using 1:5:6:7 with yerrorlines lw 2 pt 5 title "library → minimal server, fastest setting", \
             ""                    using 1:8:9:10 with yerrorlines lw 2 pt 9 title "libcurl → nginx", \
             dir."/throughput-old.dat" using 1:2:3:4 with yerrorlines lw 2 pt 11 dt 2 title "library → old pexa-hostd"
    } else {
        plot dir."/throughput.dat" using 1:2:3:4 with yerrorlines lw 2 pt 7 title "library → pexa-hostd", \
             ""                    using 1:5:6:7 with yerrorlines lw 2 pt 5 title "library → minimal server, fastest setting", \
             ""                    using 1:8:9:10 with yerrorlines lw 2 pt 9 title "libcurl → nginx"
    }
    unset logscale x
    set xtics autofreq
    set xrange [*:*]

    set output dir."/latency-cdf".extension
    set title "Latency of one guest's queries, one at a time"
    set xlabel "µs per query"
    set ylabel "fraction of queries at most that long"
    set logscale x 10
    set yrange [0:1]
    set key bottom right
    plot dir."/latency-cdf.dat" index 0 using 1:2 with lines lw 2 title "library → pexa-hostd", \
         ""                     index 1 using 1:2 with lines lw 2 title "floor client → minimal server", \
         ""                     index 2 using 1:2 with lines lw 2 title "libcurl → nginx, new connection"
    unset logscale x

    set output dir."/where-time-goes".extension
    set title "Where one host version query of the library goes (minimal server)"
    set xlabel ""
    set ylabel "µs"
    set yrange [0:*]
    set style data histograms
    set style histogram rowstacked
    set style fill solid 0.8 border -1
    set boxwidth 0.5
    set key outside right top
    plot dir."/where-time-goes.dat" using 2:xtic(1) title "the exchange itself", \
         "" using 3 title "2 timeout setsockopts", \
         "" using 4 title "3 debug-flag look-ups", \
         "" using 5 title "reply parse and checks", \
         "" using 6 title "the library beyond these"
    unset style data
    set style data points
    set key top left
}
