#!/usr/bin/env bash
# Builds and runs every test: once in a plain build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz targets
# for a bounded time in a clang build of their own (scripts/fuzz.sh).
# TARNOKE_BUILD names another build folder (default build/).
#
# How it keeps short on two cores:
# - The builds compile each source once; the test programs share
#   precompiled headers (tests/common/pch.cmake); the sanitizer build
#   compiles at -O1 with line tables only (CMakeLists.txt).
# - Most tests wait on the wall clock (a logger's rows, a broker, an X
#   server, a browser), so ctest runs TEST_JOBS of them at once (default
#   4 per core; SAN_TEST_JOBS for the sanitizer build, 2 per core), the
#   long ones first (their COST in their folder's CMakeLists.txt). A
#   test that must not share the machine says so there
#   (RUN_SERIAL, PROCESSORS or RESOURCE_LOCK).
# - The compiler cache (ccache, when installed) keeps every object from
#   run to run, whichever folder the clone is in: a second run compiles
#   only what changed.
# - The sanitizer and fuzz builds compile while the plain tests run, at a
#   lower priority than the tests: the compiler takes the CPU the waiting
#   tests leave. The sanitizer tests have the machine to themselves (a
#   sanitized logger's capture overran under a compiler's load). Each test
#   run's output is shown whole once it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cores=$(nproc)
jobs=${TEST_JOBS:-$((4 * cores))}
# A sanitized logger takes several times the CPU of a plain one: at 4 a
# core, beside a compiler, captures overran; at 2 a core, alone, the
# sanitizer tests use about a quarter of the machine.
sanjobs=${SAN_TEST_JOBS:-$((2 * cores))}
build=${TARNOKE_BUILD:-build}
mkdir -p "$build"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Only with a cache folder it can write: ccache fails every compile
# that it cannot store.
ccdir=$(ccache -k cache_dir 2>/dev/null || true)
if [ -n "$ccdir" ] && mkdir -p "$ccdir" 2>/dev/null && [ -w "$ccdir" ]; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  # Precompiled headers are cached only with these; a fresh clone's
  # sources are all new, which the file times must not count against.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_ctime,include_file_mtime
fi

status=0
# Each heading says when its stage began, so a slow run shows where its
# time went.
stage() { echo "== $1 (at ${SECONDS} s)"; }
configure() {   # kind
  local san=OFF bench=ON
  [ "$1" = sanitize ] && san=ON bench=OFF
  cmake -S . -B "$build/$1" -G Ninja -DTARNOKE_SANITIZE=$san -DTARNOKE_BENCH=$bench >/dev/null
}
# Starts a kind's tests in the background, their output kept for show.
start_tests() {   # kind jobs
  stage "$1 tests (in the background, $2 at once)"
  ctest --test-dir "$build/$1" --output-on-failure -j "$2" --timeout 300 \
    >"$build/$1-tests.log" 2>&1 &
  tests_pid=$!
}
finish_tests() {   # kind
  local rc=0
  wait $tests_pid || rc=$?
  stage "$1 tests"
  cat "$build/$1-tests.log"
  [ $rc -eq 0 ] || status=1
}

stage "plain build"
configure plain
cmake --build "$build/plain" -j "$cores"
start_tests plain "$jobs"

stage "sanitize build"
configure sanitize
built=0
nice -n 10 cmake --build "$build/sanitize" -j "$cores" || built=$?
stage "fuzz build"
nice -n 10 bash scripts/fuzz.sh -b || status=1
finish_tests plain

if [ $built -eq 0 ]; then
  start_tests sanitize "$sanjobs"
else
  status=1
  echo "== sanitize tests: not run, the sanitize build failed"
fi
[ $built -eq 0 ] && finish_tests sanitize
# Each fuzz target for 7 s, a minute in all.
stage "fuzz run"
bash scripts/fuzz.sh -t 7 || status=1
stage "end"
exit $status
