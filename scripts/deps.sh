# Sourced by test.sh and run.sh: installs the Debian packages the build needs
# (chromium: the tests render the service reports in a real browser).
SN_PACKAGES=(build-essential cmake pkg-config libgtest-dev libgmock-dev googletest
  libbenchmark-dev libsqlite3-dev libtiff-dev libtiff-tools libpng-dev qt6-base-dev
  libxcb1-dev xvfb xauth fonts-dejavu-core man-db desktop-file-utils python3 python3-jsonschema
  chromium)

sn_missing_packages() {
  local p missing=()
  for p in "${SN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  echo "${missing[@]}"
}

sn_install_deps() {
  local missing
  missing=$(sn_missing_packages)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them as root with:" >&2
    echo "  apt-get install -y $missing" >&2
    return 1
  fi
  echo "Installing: $missing"
  apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
}

sn_jobs() { nproc 2>/dev/null || echo 2; }

sn_build() { # dir [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G "Unix Makefiles" "$@" >/dev/null
  cmake --build "$dir" -j "$(sn_jobs)"
}

# Builds only what runs the system (target sn_programs), its output in a log
# file: one line that keeps the percentage up to date, the log's path and its
# last lines when the build fails. A new build directory leaves the tests out;
# one configured with them (for the benchmarks) keeps them configured but does
# not build them.
sn_build_programs() { # dir log
  local dir=$1 log=$2 args=() status=0 line started
  [ -e "$dir/CMakeCache.txt" ] || args=(-DSN_BUILD_TESTS=OFF)
  mkdir -p "$dir"
  started=$(date +%s)
  : > "$log"
  printf 'Building the programs (log: %s) ...' "$log"
  {
    cmake -S . -B "$dir" -G "Unix Makefiles" "${args[@]}" &&
      cmake --build "$dir" -j "$(sn_jobs)" --target sn_programs
  } >> "$log" 2>&1 &
  local build=$!
  if [ -t 1 ]; then
    # Progress from the build lines ("[ 42%] ...") while it runs.
    while kill -0 "$build" 2> /dev/null; do
      line=$(grep -o '^\[ *[0-9]*%\]' "$log" | tail -n 1 | tr -d '[] ' || true)
      printf '\rBuilding the programs (log: %s) ... %s ' "$log" "$line"
      sleep 1
    done
  fi
  wait "$build" || status=$?
  if [ "$status" -ne 0 ]; then
    printf '\nThe build failed; the whole output is in %s. Its end:\n' "$log"
    tail -n 20 "$log"
    return "$status"
  fi
  printf '\rBuilding the programs (log: %s) ... done in %ss\n' "$log" "$(($(date +%s) - started))"
}
