#!/usr/bin/env bash
# start-sensors.sh BIN_DIR [ROOT]: starts the demo machine's virtual sensor.
exec "$(dirname "$0")/sensors.sh" start "$@"
