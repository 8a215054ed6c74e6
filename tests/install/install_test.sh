#!/usr/bin/env bash
# install_test.sh BUILD_DIR CMAKE: installs the build into a temporary prefix
# and runs the installed programs on a demo machine provisioned from there:
# sndiag-cli --help, list and the Driver Files report, sndiag-demo, and
# provisioning afresh.
set -euo pipefail
build=$1
cmake=${2:-cmake}
work=$(mktemp -d "${TMPDIR:-/tmp}/sn-install-test.XXXXXX")
prefix=$work/usr
export SN_MACHINE=$work/machine
unset DISPLAY WAYLAND_DISPLAY

fail() { echo "install_test: $*" >&2; exit 1; }
cleanup() {
  if [ -x "$prefix/share/snservice/machine/sensors.sh" ]; then
    "$prefix/share/snservice/machine/sensors.sh" stop "$prefix/bin" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.log")"

# The layout a package gets.
expected=(bin/sndiag-cli bin/snreg bin/snport-sim bin/sndiag-demo
  lib/snservice/SNPORT.dll lib/snservice/SNIMAGE.dll lib/snservice/sn-standin.dll
  lib/snservice/drivers/SNPORT.sys lib/snservice/drivers/SNUSB.sys lib/snservice/drivers/SNLPT.sys
  share/snservice/machine/provision.sh share/snservice/machine/sensors.sh
  share/man/man1/sndiag-cli.1.gz share/man/man1/snreg.1.gz share/man/man1/snport-sim.1.gz
  share/bash-completion/completions/sndiag-cli share/doc/snservice/copyright)
if [ -e "$build/bin/SNDIAG" ]; then
  expected+=(bin/SNDIAG bin/sndiag share/snservice/SNDIAG.HLP share/snservice/resources/dialog101.dlg
    share/applications/sndiag.desktop share/icons/hicolor/32x32/apps/sndiag.png)
fi
for file in "${expected[@]}"; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done

# Installed programs must not lean on the build tree.
for program in sndiag-cli snreg snport-sim; do
  if readelf -d "$prefix/bin/$program" | grep -q 'R.*PATH'; then
    fail "$program keeps a run-time search path: $(readelf -d "$prefix/bin/$program" | grep PATH)"
  fi
done

cd "$work"
cli=$prefix/bin/sndiag-cli
"$cli" --help > help.txt || fail "sndiag-cli --help failed"
grep -q '^    sndiag-cli list' help.txt || fail "sndiag-cli --help shows no synopsis: $(cat help.txt)"

"$prefix/share/snservice/machine/provision.sh" "$prefix/bin" > provision.log 2>&1 ||
  fail "provisioning from the installed files failed: $(cat provision.log)"
"$prefix/share/snservice/machine/sensors.sh" start "$prefix/bin" ||
  fail "the installed virtual sensor did not start"

"$cli" list > list.txt 2>&1 || fail "sndiag-cli list failed: $(cat list.txt)"
for row in "Parallel Port Sensor (LPT3)" "Super I/O Sensor" "USB Sensor # 1" "USB Sensor # 2"; do
  grep -qF "$row" list.txt || fail "sndiag-cli list lacks \"$row\": $(cat list.txt)"
done
grep -q '^Default row: 1 (Super I/O Sensor)$' list.txt || fail "wrong default row: $(cat list.txt)"

# The kernel driver file carries its package's version, as the library does.
"$cli" files > files.txt 2>&1 || fail "sndiag-cli files failed: $(cat files.txt)"
grep -A1 -F 'SNPORT.sys' files.txt | grep -qx 'Version 1.0.0.1' ||
  fail "SNPORT.sys shows no version: $(cat files.txt)"
grep -A1 -F 'SNPORT.dll' files.txt | grep -qx 'Version 1.0.0.8' ||
  fail "SNPORT.dll shows no version: $(cat files.txt)"
# The demo as a user runs it: on a sensor that was running already, which it
# leaves running.
"$prefix/bin/sndiag-demo" --cli > demo.txt 2>&1 || fail "sndiag-demo --cli failed: $(cat demo.txt)"
grep -q '^Verdict: passed$' demo.txt || fail "the demo's test did not pass: $(cat demo.txt)"
"$prefix/share/snservice/machine/sensors.sh" status "$prefix/bin" ||
  fail "sndiag-demo stopped a virtual sensor it had not started: $(cat demo.txt)"

# Provisioning afresh forgets what the machine held, calibration included,
# and stops the sensor whose device it removes.
snreg=$prefix/bin/snreg
"$snreg" add 'HKLM\Software\Left' /f > /dev/null || fail "snreg add failed"
"$snreg" query 'HKLM\System\CurrentControlSet\Services\Talpenic\HWSetting' /s | grep -q OptimalDT ||
  fail "the demo stored no calibration"
"$prefix/share/snservice/machine/provision.sh" --reset "$prefix/bin" > reset.log 2>&1 ||
  fail "provision.sh --reset failed: $(cat reset.log)"
if "$snreg" query 'HKLM\Software\Left' > /dev/null 2>&1; then fail "--reset kept the registry"; fi
if "$snreg" query 'HKLM\System\CurrentControlSet\Services\Talpenic\HWSetting' /s 2> /dev/null | grep -q OptimalDT; then
  fail "--reset kept the calibration"
fi
if "$prefix/share/snservice/machine/sensors.sh" status "$prefix/bin"; then
  fail "--reset left the sensor of the removed device running"
fi
[ -e "$SN_MACHINE/drive_c/WINDOWS/system32/SNPORT.dll" ] || fail "--reset did not provision again"

echo "install_test: installed into $prefix; help, list and files ran from there"
