#!/usr/bin/env bash
# Builds the programs and runs the diagnostics on the demo machine.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'USAGE'
usage: ./run.sh [--cli] [--reset] [--help]
       ./run.sh --remove [--yes]

Builds the programs into build/ (no tests: ./test.sh builds and runs those),
provisions the demo machine once, starts its virtual sensor and opens the
SNDIAG dialog on it. Without a display the same diagnostics run on the
console through sndiag-cli.

  --cli     the console demo even when a display is available
  --reset   provision the demo machine afresh (registry, calibration and
            files are deleted first)
  --remove  stop the demo machine's virtual sensor and delete the machine
            root (asks first; --yes answers without asking); builds nothing
  --help    show this text

The demo machine lives in $SN_MACHINE, by default
${XDG_DATA_HOME:-$HOME/.local/share}/snmachine. A virtual sensor that was
already running is left running; one that run.sh starts is stopped at the end.
The build's output goes to build/run-build.log.
USAGE
}

demo_args=()
remove=0
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    --cli|--reset|--yes) demo_args+=("$arg") ;;
    --remove) remove=1; demo_args+=("$arg") ;;
    *) echo "run.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
done

# Removing the demo machine needs no build: stopping its sensor only needs
# the machine root.
if [ "$remove" -eq 1 ]; then
  bin=build/bin
  [ -d "$bin" ] || bin=sim/machine
  exec sim/machine/demo.sh "$bin" "${demo_args[@]}"
fi

. scripts/deps.sh
sn_install_deps
sn_build_programs build build/run-build.log
exec sim/machine/demo.sh build/bin "${demo_args[@]}"
