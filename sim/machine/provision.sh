#!/usr/bin/env bash
# Creates the demo machine: a Windows 2000 PC with the Super I/O, USB and
# parallel-port driver packages installed and the Drivers key naming them.
#   provision.sh [--reset] BIN_DIR [ROOT]
# --reset provisions afresh: what provisioning and the programs made in the
# root (registry, calibration, files, images) is deleted first, and a virtual
# sensor running on it is stopped, as its device goes away.
# BIN_DIR is the build's bin directory or an installed bin/ (see common.sh).
# ROOT defaults to $SN_MACHINE, else ${XDG_DATA_HOME:-$HOME/.local/share}/snmachine.
# Running it again updates the libraries from BIN_DIR and keeps everything
# else, calibration included.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
reset=0
if [ "${1:-}" = --reset ]; then
  reset=1
  shift
fi
sn_machine_args "$@"

kernel_drivers=(SNPORT.sys SNUSB.sys SNLPT.sys)
for file in "$SN_BIN/snreg" "$SN_LIB/SNPORT.dll" "$SN_LIB/SNIMAGE.dll" "$SN_LIB/sn-standin.dll" \
    "${kernel_drivers[@]/#/$SN_LIB/drivers/}"; do
  if [ ! -e "$file" ]; then
    echo "provision.sh: $file is missing; build the system first." >&2
    exit 1
  fi
done

if [ "$reset" -eq 1 ]; then
  "$here/sensors.sh" stop "$SN_BIN" "$SN_MACHINE"
  # Only what provisioning and the programs create, in case the root is a
  # folder that holds other things too.
  (cd "$SN_MACHINE" && rm -rf machine.conf registry.db registry.db-wal registry.db-shm \
    registry.db-journal drive_c dev debug.log snport-sim.log snport-sim.pid Finger.tif)
fi

cd "$SN_MACHINE"
if [ ! -e machine.conf ]; then
  cat > machine.conf <<'CONF'
# The demo machine: Windows 2000, Windows directory C:\WINDOWS.
windows = 2000
CONF
fi

# How the virtual sensor starts, for the diagnosis's advice when it is stopped.
start_line="virtual_sensor = $here/sensors.sh start $SN_BIN $SN_MACHINE"
if ! grep -qxF "$start_line" machine.conf; then
  grep -v '^[[:space:]]*virtual_sensor[[:space:]]*=' machine.conf > machine.conf.new || true
  printf '%s\n' "$start_line" >> machine.conf.new
  mv -f machine.conf.new machine.conf
fi

system=drive_c/WINDOWS/system32
drivers=$system/drivers
mkdir -p "$drivers" dev

install_file() {  # built file, installed path
  cp -f "$SN_LIB/$1" "$2.new"
  mv -f "$2.new" "$2"
}

# Kernel drivers are only looked for and their versions read, never run:
# small stamped files stand in for them.
for kernel in "${kernel_drivers[@]}"; do
  install_file "drivers/$kernel" "$drivers/$kernel"
done

# Driver libraries: the real SNPORT, stand-ins for the USB and parallel-port
# packages, and the imaging library.
install_file SNPORT.dll "$system/SNPORT.dll"
install_file sn-standin.dll "$system/SNUSB.dll"
install_file sn-standin.dll "$system/SNPAR.dll"
install_file SNIMAGE.dll "$system/SNIMAGE.dll"

# Stand-in settings: two USB sensors, one parallel sensor on LPT3. Their
# backgrounds brighten with the discharge time, so calibration converges.
write_settings() {  # installed library, settings text
  [ -e "$system/$1.conf" ] || printf '%s\n' "$2" > "$system/$1.conf"
}
write_settings SNUSB.dll "# Stand-in USB driver library of the demo machine.
devices = 0,1
version_id = Stand-in USB fingerprint sensor
row_mean_base = 0
row_mean_per_time = 2"
write_settings SNPAR.dll "# Stand-in parallel-port driver library of the demo machine: port index 2 is LPT3.
devices = 2
operating_mode = 0
version_id = Stand-in parallel-port fingerprint sensor
row_mean_base = 0
row_mean_per_time = 2"

# The Drivers key: the Super I/O port driver and its port; the other
# packages keep their default file names.
snreg=$SN_BIN/snreg
key='HKLM\System\CurrentControlSet\Services\Talpenic\Drivers'
"$snreg" add "$key" /v sioDrv /t REG_SZ /d SNPORT.sys /f > /dev/null
"$snreg" add "$key" /v sioAddress /t REG_DWORD /d 0x300 /f > /dev/null

echo "Machine root: $SN_MACHINE"
