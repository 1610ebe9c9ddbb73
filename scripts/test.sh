#!/usr/bin/env bash
# Builds and runs every test: once under AddressSanitizer and
# UndefinedBehaviorSanitizer (a clang build), once in a plain build (GCC,
# as a user builds it), then the fuzz targets for a bounded time in a
# clang build of their own (scripts/fuzz.sh). TARNOKE_BUILD names another
# build folder (default build/).
#
# How it keeps short on two cores:
# - The builds compile each source once; the test programs share
#   precompiled headers (tests/common/pch.cmake) and compile lighter than
#   what they test (tests/CMakeLists.txt); the sanitizer build compiles at
#   -O1 with line tables only (CMakeLists.txt).
# - Most tests wait on the wall clock (a logger's rows, a broker, an X
#   server, a browser), so ctest runs several at once (TEST_JOBS, default
#   4 per core; SAN_TEST_JOBS for the sanitizer build, 2 per core), the
#   long ones first (their COST in their folder's CMakeLists.txt). A
#   test that must not share the machine says so there
#   (RUN_SERIAL, PROCESSORS or RESOURCE_LOCK).
# - The sanitizer tests, which wait the longest, start first; the plain
#   build compiles beside them at the lowest priority, taking the CPU the
#   waiting tests leave. The benchmarks, and the fuzz build and run, go
#   beside the plain tests in the same way. Each test run's output is shown whole once it ends.
# - The compiler cache (ccache, when installed) keeps every object from
#   run to run: a second run in the same folder compiles only what
#   changed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cores=$(nproc)
jobs=${TEST_JOBS:-$((4 * cores))}
# A sanitized logger takes several times the CPU of a plain one: at 2 a
# core the sanitizer tests use about half the machine.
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
  local opts=(-DTARNOKE_SANITIZE=OFF -DTARNOKE_BENCH=ON)
  # clang compiles the sanitizers' checks in half the time GCC takes.
  [ "$1" = sanitize ] && opts=(-DTARNOKE_SANITIZE=ON -DTARNOKE_BENCH=OFF
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  cmake -S . -B "$build/$1" -G Ninja "${opts[@]}" >/dev/null
}
# Starts a kind's tests in the background, their output kept for show.
declare -A tests_pid
start_tests() {   # kind jobs
  stage "$1 tests (in the background, $2 at once)"
  ctest --test-dir "$build/$1" --output-on-failure -j "$2" --timeout 300 \
    >"$build/$1-tests.log" 2>&1 &
  tests_pid[$1]=$!
}
finish_tests() {   # kind
  local rc=0
  [ -n "${tests_pid[$1]:-}" ] || return 0
  wait "${tests_pid[$1]}" || rc=$?
  stage "$1 tests"
  cat "$build/$1-tests.log"
  [ $rc -eq 0 ] || status=1
}
# Builds a kind's folder, all but its benchmarks, which no test runs.
make_build() {   # kind [nice]
  local dirs
  configure "$1" &&
    dirs=$(ninja -C "$build/$1" -t targets all | sed -n 's#^\([^/]*\)/all: phony$#\1/all#p' |
      grep -vx bench/all) &&
    nice -n "${2:-0}" cmake --build "$build/$1" -j "$cores" --target $dirs && return 0
  echo "== $1 tests: not run, the $1 build failed"
  status=1
  return 1
}

stage "sanitize build"
if make_build sanitize; then
  start_tests sanitize "$sanjobs"
fi
stage "plain build"
plain=0
make_build plain 19 || plain=1
# The plain tests after the sanitizer tests: both at once would crowd the
# loggers' captures.
finish_tests sanitize
bench_pid=
if [ $plain -eq 0 ]; then
  start_tests plain "$jobs"
  # The benchmarks and the fuzz targets compile one source at a time
  # each, beside the tests.
  stage "benchmarks build (in the background)"
  nice -n 19 cmake --build "$build/plain" -j 1 >"$build/bench-build.log" 2>&1 &
  bench_pid=$!
fi

stage "fuzz build"
if CMAKE_BUILD_PARALLEL_LEVEL=1 nice -n 19 bash scripts/fuzz.sh -b; then
  # Each fuzz target for 7 s, a minute in all.
  stage "fuzz run"
  nice -n 19 bash scripts/fuzz.sh -t 7 || status=1
else
  echo "== fuzz run: not run, the fuzz build failed"
  status=1
fi
if [ -n "$bench_pid" ]; then
  rc=0
  wait $bench_pid || rc=$?
  stage "benchmarks build"
  tail -1 "$build/bench-build.log"
  [ $rc -eq 0 ] || { cat "$build/bench-build.log"; status=1; }
fi
finish_tests plain
stage "end"
exit $status
