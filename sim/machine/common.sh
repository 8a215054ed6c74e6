# Shared by the demo machine scripts: the machine root and the build's bin
# directory from the command line. Sourced, not run.

# sn_machine_args BIN_DIR [ROOT]: sets SN_BIN, SN_LIB and SN_MACHINE
# (exported). BIN_DIR is a build's bin directory, which holds the libraries
# too, or an installed bin/, whose libraries are in ../lib/<triplet>/snservice
# (../lib/snservice where the system has no multiarch folders).
sn_machine_args() {
  if [ $# -lt 1 ] || [ ! -d "$1" ]; then
    echo "usage: $(basename "$0") BIN_DIR [ROOT]   (BIN_DIR: the build's or the installed bin directory)" >&2
    exit 2
  fi
  SN_BIN=$(cd "$1" && pwd)
  SN_LIB=$SN_BIN
  if [ ! -e "$SN_BIN/SNPORT.dll" ]; then
    local folder
    for folder in "$SN_BIN"/../lib/*/snservice "$SN_BIN/../lib/snservice"; do
      if [ -e "$folder/SNPORT.dll" ]; then
        SN_LIB=$(cd "$folder" && pwd)
        break
      fi
    done
  fi
  local root=${2:-${SN_MACHINE:-${XDG_DATA_HOME:-$HOME/.local/share}/snmachine}}
  mkdir -p "$root"
  SN_MACHINE=$(cd "$root" && pwd)
  export SN_MACHINE
}
