#!/usr/bin/env bash
# stop-sensors.sh BIN_DIR [ROOT]: stops the demo machine's virtual sensor.
exec "$(dirname "$0")/sensors.sh" stop "$@"
