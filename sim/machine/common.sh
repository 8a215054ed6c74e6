# Shared by the demo machine scripts: the machine root and the build's bin
# directory from the command line. Sourced, not run.

# sn_machine_args BIN_DIR [ROOT]: sets SN_BIN and SN_MACHINE (exported).
sn_machine_args() {
  if [ $# -lt 1 ] || [ ! -d "$1" ]; then
    echo "usage: $(basename "$0") BIN_DIR [ROOT]   (BIN_DIR: the build's bin directory)" >&2
    exit 2
  fi
  SN_BIN=$(cd "$1" && pwd)
  local root=${2:-${SN_MACHINE:-${XDG_DATA_HOME:-$HOME/.local/share}/snmachine}}
  mkdir -p "$root"
  SN_MACHINE=$(cd "$root" && pwd)
  export SN_MACHINE
}
