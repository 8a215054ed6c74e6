#!/usr/bin/env bash
# Starts or stops the demo machine's virtual Super I/O sensor: snport-sim
# serving \\.\SNPORT (dev/SNPORT) in the NT flavour with a finger placed.
#   sensors.sh start BIN_DIR [ROOT]   starts it unless it is running
#   sensors.sh stop  BIN_DIR [ROOT]   stops it
#   sensors.sh status BIN_DIR [ROOT]  exit 0 when it is running
#   sensors.sh finger on|off BIN_DIR [ROOT]  places or lifts the finger
# The process id is kept in ROOT/snport-sim.pid, its output in ROOT/snport-sim.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
action=${1:-}
shift || true
finger=
if [ "$action" = finger ]; then
  finger=${1:-}
  shift || true
fi
case "$action:$finger" in start:|stop:|status:|finger:on|finger:off) ;; *)
  echo "usage: $(basename "$0") start|stop|status|finger on|finger off BIN_DIR [ROOT]" >&2; exit 2 ;;
esac
sn_machine_args "$@"

pidfile=$SN_MACHINE/snport-sim.pid
logfile=$SN_MACHINE/snport-sim.log

running_pid() {
  [ -f "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile")
  # The pid file may outlive the process, or its number may be reused.
  [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null && grep -q snport-sim "/proc/$pid/cmdline" 2> /dev/null || return 1
  echo "$pid"
}

case "$action" in
  status)
    running_pid > /dev/null
    ;;
  finger)
    if ! pid=$(running_pid); then
      echo "sensors.sh: snport-sim is not running" >&2
      exit 1
    fi
    if [ "$finger" = on ]; then signal=USR1 said="finger placed"; else signal=USR2 said="finger lifted"; fi
    kill -"$signal" "$pid"
    # The sensor changes when it has said so.
    for _ in $(seq 200); do
      [ "$(tail -n 1 "$logfile")" = "$said" ] && exit 0
      sleep 0.05
    done
    echo "sensors.sh: snport-sim did not answer the signal; see $logfile" >&2
    exit 1
    ;;
  stop)
    if pid=$(running_pid); then
      kill -TERM "$pid"
      for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.05; done
    fi
    rm -f "$pidfile"
    ;;
  start)
    if running_pid > /dev/null; then exit 0; fi
    : > "$logfile"
    "$SN_BIN/snport-sim" --device SNPORT --flavour nt --finger on >> "$logfile" 2>&1 &
    echo $! > "$pidfile"
    # Ready once it says it listens; a sensor that never comes up is reported.
    for _ in $(seq 200); do
      grep -q '^listening on' "$logfile" && exit 0
      if ! kill -0 "$(cat "$pidfile")" 2> /dev/null; then break; fi
      sleep 0.05
    done
    echo "sensors.sh: snport-sim did not start; see $logfile" >&2
    cat "$logfile" >&2
    exit 1
    ;;
esac
