#!/usr/bin/env bash
# Builds everything and runs every test twice: a plain build in build/, then
# again under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
sn_install_deps

export QT_QPA_PLATFORM=offscreen
sn_build build -DSN_BUILD_TESTS=ON
(cd build && ctest --output-on-failure -j "$(sn_jobs)" --timeout 300)

sn_build build-asan -DSN_BUILD_TESTS=ON -DSN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$(sn_jobs)" --timeout 600)
