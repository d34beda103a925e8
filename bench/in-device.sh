# shellcheck shell=sh
# Runs inside a simulated device: measures every contender RUNS times on this device's pm,
# rotating their order run by run so that drift on the machine hits all alike. Prints
# "workload contender run wall_ms cpu_ms max_rss_kib status" lines.
#   sh in-device.sh WORKLOAD RUNS CONTENDER...
workload=$1
runs=$2
shift 2
package=com.quendel.diagnosis.uidholder.t20261109
measure=/data/local/tmp/measure
pm="/system/bin/sh /system/bin/pm path $package"
# $pm is a command line, split into its words on purpose.
# shellcheck disable=SC2086
run_one() {
  case $1 in
    direct) $measure $pm ;;
    timeout) $measure /usr/bin/timeout 60 $pm ;;
    python) $measure /usr/bin/python3 /data/local/tmp/py_harness.py path $package ;;
    dd) $measure /system/bin/sh -c "$pm 2>&1 | /usr/bin/dd bs=512 of=/dev/null" ;;
    floor) $measure /data/local/tmp/floor pm path $package ;;
    reader) $measure /system/bin/sh -c "$pm 2>&1 | /data/local/tmp/floor read" ;;
    driver) $measure /data/local/tmp/pm_integration path ;;
  esac
}
run=1
while [ "$run" -le "$runs" ]; do
  i=0
  # rotate: run r starts with contender r mod n
  n=$#
  while [ "$i" -lt "$n" ]; do
    k=$(( (run + i) % n + 1 ))
    contender=
    eval "contender=\${$k}"
    echo "$workload $contender $run $(run_one "$contender")"
    i=$((i + 1))
  done
  run=$((run + 1))
done
