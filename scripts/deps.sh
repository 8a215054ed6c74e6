# Sourced by test.sh and run.sh: installs the Debian packages the build needs.
SN_PACKAGES=(build-essential cmake pkg-config libgtest-dev libgmock-dev googletest
  libbenchmark-dev libsqlite3-dev libtiff-dev libtiff-tools qt6-base-dev
  xvfb xauth fonts-dejavu-core)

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
