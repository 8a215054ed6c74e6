#!/usr/bin/env bash
# Builds the system and runs the diagnostics on the demo machine.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
sn_install_deps
sn_build build
if [ -x sim/machine/demo.sh ]; then
  exec sim/machine/demo.sh build/bin "$@"
fi
echo "Machine root: ${SN_MACHINE:-${XDG_DATA_HOME:-$HOME/.local/share}/snmachine}"
