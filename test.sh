#!/usr/bin/env bash
# Builds everything with the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs every test there.
# (./run.sh builds the programs optimised in build/; README.md says how to
# build the benchmarks there.)
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
sn_install_deps

export QT_QPA_PLATFORM=offscreen
# Line tables only: a sanitizer's report still names file and line, and the
# build is shorter than with full debug information.
sn_build build-asan -DSN_BUILD_TESTS=ON -DSN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$(sn_jobs)" --timeout 600)
