#!/usr/bin/env bash
# Builds and runs every test: once in a plain build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz targets
# for a bounded time in a clang build of their own (scripts/fuzz.sh).
# TARNOKE_BUILD names another build folder (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for kind in plain sanitize; do
  dir=${TARNOKE_BUILD:-build}/$kind
  san=OFF
  [ $kind = sanitize ] && san=ON
  echo "== $kind build"
  cmake -S . -B "$dir" -G Ninja -DTARNOKE_SANITIZE=$san -DTARNOKE_BENCH=$([ $kind = plain ] && echo ON || echo OFF) >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $kind tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 || status=1
done
# The fuzz targets in their clang build, each for 10 s (a minute in all).
echo "== fuzz build and run"
bash scripts/fuzz.sh -t 10 || status=1
exit $status
