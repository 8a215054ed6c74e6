#!/usr/bin/env bash
# The demo: provisions the machine, starts its virtual sensor and runs the
# diagnostics on it: the dialog when a display is available, otherwise the
# console tool's list, driver files and a functional test with the image saved.
#   demo.sh BIN_DIR [SNDIAG arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $(basename "$0") BIN_DIR" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
shift

"$here/provision.sh" "$bin"
. "$here/common.sh"
sn_machine_args "$bin"
"$here/sensors.sh" start "$bin" "$SN_MACHINE"
stop_sensors() { "$here/sensors.sh" stop "$bin" "$SN_MACHINE"; }
trap stop_sensors EXIT

# Sensors are calibrated empty, as the dialog's instructions ask: the finger
# is lifted for the start-up pass, which does nothing once all are calibrated.
"$here/sensors.sh" finger off "$bin" "$SN_MACHINE"
"$bin/sndiag-cli" calibrate --missing > /dev/null || true
"$here/sensors.sh" finger on "$bin" "$SN_MACHINE"

if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && [ -x "$bin/SNDIAG" ]; then
  "$bin/SNDIAG" "$@"
  exit $?
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run under a desktop session or \`xvfb-run ./run.sh\` for the dialog; the console demo follows."
else
  echo "No dialog program in $bin (built without Qt?); the console demo follows."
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
