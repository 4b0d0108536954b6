# Sourced by the build and test scripts: `timed NAME COMMAND...` runs COMMAND, then prints one line
# to standard error: when it started, its wall time and the CPU time of COMMAND and every process
# it waited for (on two cores, CPU near twice the wall time means both were busy throughout; the
# processes nobody waits for, such as Chromium's in the browser tests, are not counted, so a low
# figure there does not mean idle cores: /proc/stat tells). A run's log thus shows where its
# minutes went: `grep '^time:' LOG`.
timed() {
  local name=$1
  shift
  local TIMEFORMAT
  TIMEFORMAT="time: $(date -u +%T) $name: %0R s wall, %0U+%0S s CPU"
  time "$@"
}
