#!/usr/bin/env bash
# install_test.sh BUILD_DIR CMAKE: installs the build into a temporary prefix
# and runs the installed programs on a demo machine provisioned from there:
# sndiag-cli --help, list and the Driver Files report, and provisioning
# afresh; the manual pages and the completion are held to the programs' help.
set -euo pipefail
build=$1
cmake=${2:-cmake}
work=$(mktemp -d "${TMPDIR:-/tmp}/sn-install-test.XXXXXX")
prefix=$work/usr
export SN_MACHINE=$work/machine
# A home of its own: nothing read from or written to the user's.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_STATE_HOME=$work/home/.local/state
mkdir -p "$HOME"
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

# The layout a package gets: the private libraries below the multiarch
# library folder where the system has one, out of the dynamic linker's way.
lib=lib/snservice
arch=$(gcc -print-multiarch 2> /dev/null || true)
[ -z "$arch" ] || lib=lib/$arch/snservice
expected=(bin/sndiag-cli bin/snreg bin/snport-sim bin/sndiag-demo
  $lib/SNPORT.dll $lib/SNIMAGE.dll $lib/sn-standin.dll
  $lib/drivers/SNPORT.sys $lib/drivers/SNUSB.sys $lib/drivers/SNLPT.sys
  share/snservice/machine/provision.sh share/snservice/machine/sensors.sh
  share/man/man1/sndiag-cli.1.gz share/man/man1/snreg.1.gz share/man/man1/snport-sim.1.gz
  share/bash-completion/completions/sndiag-cli share/doc/snservice/copyright
  share/doc/snservice/image-analysis.md share/doc/snservice/machine-root.md)
if [ -e "$build/bin/SNDIAG" ]; then
  expected+=(bin/SNDIAG bin/sndiag share/snservice/SNDIAG.HLP share/snservice/resources/dialog101.dlg
    share/applications/sndiag.desktop share/icons/hicolor/32x32/apps/sndiag.png)
fi
for file in "${expected[@]}"; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
[ ! -e "$prefix/lib/snservice" ] || [ "$lib" = lib/snservice ] ||
  fail "libraries installed in lib/snservice as well as $lib"

# Two packages: the console component holds nothing that needs Qt or X, the
# dialog component only the dialog's own files.
console=$work/console
"$cmake" --install "$build" --prefix "$console" --component console > "$work/console.log" 2>&1 ||
  fail "cmake --install --component console failed: $(cat "$work/console.log")"
[ ! -e "$console/bin/SNDIAG" ] || fail "the console component holds SNDIAG"
[ -e "$console/bin/sndiag-demo" ] || fail "the console component lacks sndiag-demo"
for file in "$console"/bin/* "$console/$lib"/*.dll; do
  if readelf -d "$file" 2> /dev/null | grep -q 'NEEDED.*libQt'; then
    fail "$(basename "$file") in the console component needs Qt"
  fi
done
if [ -e "$build/bin/SNDIAG" ]; then
  dialog=$work/dialog
  "$cmake" --install "$build" --prefix "$dialog" --component dialog > "$work/dialog.log" 2>&1 ||
    fail "cmake --install --component dialog failed: $(cat "$work/dialog.log")"
  for file in bin/SNDIAG bin/sndiag share/snservice/resources/dialog101.dlg \
    share/applications/sndiag.desktop share/doc/snservice-dialog/copyright; do
    [ -e "$dialog/$file" ] || fail "the dialog component lacks $file"
  done
  [ ! -e "$dialog/bin/sndiag-cli" ] || fail "the dialog component holds sndiag-cli"
fi

# The manual pages render without a warning; the desktop entry is valid.
for page in "$prefix"/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null) ||
    fail "man cannot render $(basename "$page"): $warnings"
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
if [ -e "$prefix/share/applications/sndiag.desktop" ]; then
  desktop-file-validate "$prefix/share/applications/sndiag.desktop" ||
    fail "the desktop entry is not valid"
fi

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

# The manual pages and the completion know every command and option the
# programs' own help names.
for program in sndiag-cli snport-sim; do
  gzip -dc "$prefix/share/man/man1/$program.1.gz" | sed 's/\\-/-/g' > "$program.man"
done
commands=$(sed -n '/^SYNOPSIS/,/^[A-Z]/s/^ *sndiag-cli \([a-z][a-z-]*\).*/\1/p' help.txt | sort -u)
[ -n "$commands" ] || fail "no commands in sndiag-cli --help"
for command in $commands; do
  grep -q "^\.B sndiag-cli $command\b" sndiag-cli.man || fail "sndiag-cli.1 lacks the command $command"
done
for program in sndiag-cli snport-sim; do
  "$prefix/bin/$program" --help > "$program.help" 2>&1 || fail "$program --help failed"
  for option in $(grep -oE -- '--[a-z][a-z-]*' "$program.help" | sort -u); do
    grep -qe "$option" "$program.man" || fail "$program.1 lacks the option $option"
  done
done
completion=$(
  . "$prefix/share/bash-completion/completions/sndiag-cli"
  COMP_WORDS=("$cli" "")
  COMP_CWORD=1
  _sndiag_cli
  echo "${COMPREPLY[*]}")
for command in $commands; do
  [[ " $completion " == *" $command "* ]] || fail "completion lacks $command: $completion"
done

# Installed, the advice names the installed command, not the repository's.
SN_MACHINE=$work/no-root "$cli" doctor > no-root.txt 2>&1 && fail "doctor on a missing root exited 0"
grep -q 'create the demo machine there: sndiag-demo' no-root.txt ||
  fail "doctor on a missing root does not name sndiag-demo: $(cat no-root.txt)"
if grep -q 'provision.sh build/bin' no-root.txt; then fail "installed doctor names the repository's script"; fi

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
# sndiag-demo reaches the installed demo script, which checks its options
# (the whole demo runs in sndiag_cli_test).
if "$prefix/bin/sndiag-demo" --no-such-option > demo.txt 2>&1; then fail "sndiag-demo took a wrong option"; fi
grep -q '^demo.sh: unknown option --no-such-option$' demo.txt || fail "sndiag-demo did not reach demo.sh: $(cat demo.txt)"
if "$prefix/bin/sndiag-demo" --rese > demo.txt 2>&1; then fail "sndiag-demo took --rese"; fi
grep -qx 'did you mean --reset?' demo.txt || fail "sndiag-demo suggests nothing for --rese: $(cat demo.txt)"
version=$("$cli" --version)
[ "$("$prefix/bin/sndiag-demo" --version)" = "sndiag-demo ${version#sndiag-cli }" ] ||
  fail "sndiag-demo --version does not give the package's version"

# Provisioning afresh forgets what the machine held and stops the sensor
# whose device it removes.
snreg=$prefix/bin/snreg
"$snreg" add 'HKLM\Software\Left' /f > /dev/null || fail "snreg add failed"
"$prefix/share/snservice/machine/provision.sh" --reset "$prefix/bin" > reset.log 2>&1 ||
  fail "provision.sh --reset failed: $(cat reset.log)"
if "$snreg" query 'HKLM\Software\Left' > /dev/null 2>&1; then fail "--reset kept the registry"; fi
if "$prefix/share/snservice/machine/sensors.sh" status "$prefix/bin"; then
  fail "--reset left the sensor of the removed device running"
fi
[ -e "$SN_MACHINE/drive_c/WINDOWS/system32/SNPORT.dll" ] || fail "--reset did not provision again"

# The demo machine goes as a whole, its sensor stopped first; only a machine
# root is deleted.
"$prefix/share/snservice/machine/sensors.sh" start "$prefix/bin" ||
  fail "the installed virtual sensor did not start again"
if "$prefix/bin/sndiag-demo" --remove < /dev/null > remove.txt 2>&1; then
  fail "sndiag-demo --remove deleted without --yes and without a terminal"
fi
[ -d "$SN_MACHINE" ] || fail "sndiag-demo --remove without --yes deleted the root"
sim_pid=$(cat "$SN_MACHINE/snport-sim.pid")
"$prefix/bin/sndiag-demo" --remove --yes > remove.txt 2>&1 || fail "sndiag-demo --remove --yes failed: $(cat remove.txt)"
[ ! -e "$SN_MACHINE" ] || fail "sndiag-demo --remove --yes left $SN_MACHINE"
if kill -0 "$sim_pid" 2> /dev/null; then fail "--remove left the sensor running"; fi
mkdir -p "$work/other" && echo keep > "$work/other/file"
if SN_MACHINE=$work/other "$prefix/bin/sndiag-demo" --remove --yes > remove.txt 2>&1; then
  fail "sndiag-demo --remove took a folder that is not a machine root"
fi
[ -e "$work/other/file" ] || fail "sndiag-demo --remove deleted a folder that is not a machine root"

echo "install_test: installed into $prefix; help, list and files ran from there"
