#!/usr/bin/env bash
# The demo: provisions the machine, starts its virtual sensor and runs the
# diagnostics on it: the dialog when a display is available, otherwise the
# console tool's list, driver files and a functional test with the image saved.
#   demo.sh BIN_DIR [--cli] [--reset]
#     --cli    the console demo even when a display is available
#     --reset  provisions the demo machine afresh: its registry, calibration,
#              files and images are deleted first (a virtual sensor running
#              on it is stopped, as its device goes away)
# BIN_DIR is the build's bin directory or an installed bin/ (see common.sh).
# A virtual sensor that was running before is left running.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $(basename "$0") BIN_DIR [--cli] [--reset]" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
shift
console=0
reset=0
for arg in "$@"; do
  case "$arg" in
    --cli) console=1 ;;
    --reset) reset=1 ;;
    *)
      echo "$(basename "$0"): unknown option $arg" >&2
      # The option it likely meant: one that the word begins, or that begins it.
      for known in --cli --reset; do
        if [ "${#arg}" -ge 3 ] && { [ "${known#"$arg"}" != "$known" ] || [ "${arg#"$known"}" != "$arg" ]; }; then
          echo "did you mean $known?" >&2
        fi
      done
      exit 2 ;;
  esac
done

. "$here/common.sh"
sn_machine_args "$bin"
if [ "$reset" -eq 1 ]; then
  "$here/provision.sh" --reset "$bin"
else
  "$here/provision.sh" "$bin"
fi

if "$here/sensors.sh" status "$bin" "$SN_MACHINE"; then
  echo "The virtual sensor was running already; it is left running."
else
  "$here/sensors.sh" start "$bin" "$SN_MACHINE"
  stop_sensors() { "$here/sensors.sh" stop "$bin" "$SN_MACHINE"; }
  trap stop_sensors EXIT
  # Closing the terminal, Ctrl-C or a closed pipe end the demo through its
  # EXIT trap too.
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  trap 'exit 141' PIPE
fi

# Sensors are calibrated empty, as the dialog's instructions ask: the finger
# is lifted for the start-up pass, which does nothing once all are calibrated.
"$here/sensors.sh" finger off "$bin" "$SN_MACHINE"
"$bin/sndiag-cli" calibrate --missing > /dev/null || true
"$here/sensors.sh" finger on "$bin" "$SN_MACHINE"

has_display=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then has_display=1; fi
if [ "$console" -eq 0 ] && [ "$has_display" -eq 1 ] && [ -x "$bin/SNDIAG" ]; then
  status=0
  "$bin/SNDIAG" || status=$?
  exit "$status"
fi

if [ "$console" -eq 0 ]; then
  if [ "$has_display" -eq 0 ]; then
    echo "No display: run under a desktop session or \`xvfb-run -a ./run.sh\` for the dialog; the console demo follows."
  else
    echo "No dialog program in $bin (built without Qt?); the console demo follows."
  fi
fi
cli=$bin/sndiag-cli
echo
echo "\$ sndiag-cli list"
"$cli" list
echo
echo "\$ sndiag-cli files"
"$cli" files
echo
image=$SN_MACHINE/Finger.tif
echo "\$ sndiag-cli test --save $image"
status=0
"$cli" test --save "$image" || status=$?
if [ "$status" -eq 0 ]; then
  echo
  echo "The fingerprint image is in $image"
fi
exit "$status"
