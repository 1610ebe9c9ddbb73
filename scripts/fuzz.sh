#!/usr/bin/env bash
# Builds the fuzz targets in a clang build of their own (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs each of them,
# starting from its seed corpus in tests/fuzz/corpus.
#
#   bash scripts/fuzz.sh              each target for 10 s
#   bash scripts/fuzz.sh -t SECONDS   each target for SECONDS
#   bash scripts/fuzz.sh -n RUNS      each target for RUNS executions (e.g. 1000000)
#   bash scripts/fuzz.sh -b           only build them
#
# Everything a run writes stays in the build folder: new inputs go to
# build/fuzz/corpus/TARGET (kept from run to run, the seed corpus read
# beside it and never written), crashes, slow units, timeouts and leaks to
# build/fuzz/crashes, and the targets run inside build/fuzz. Prints one
# line per target: executions, seconds, the corpus libFuzzer ended with
# (inputs and size, seeds included) and how many new inputs it kept. A
# crash, a sanitizer report or a reader that disagrees with its reference
# stops the run with the failing input saved in build/fuzz/crashes and exit
# status 1. TARNOKE_BUILD names another build folder (default build/);
# CMAKE_BUILD_PARALLEL_LEVEL the compiler jobs (default one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

limit=(-max_total_time=10)
case "${1:-}" in
  -t) limit=(-max_total_time="$2") ;;
  -n) limit=(-runs="$2") ;;
  -b) limit=() ;;
  "") ;;
  *) echo "usage: $0 [-t SECONDS | -n RUNS | -b]" >&2; exit 2 ;;
esac

dir=${TARNOKE_BUILD:-build}/fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTARNOKE_FUZZ=ON >/dev/null
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
[ "${1:-}" = -b ] && exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0
mkdir -p "$dir/crashes" "$dir/corpus"
dir=$(cd "$dir" && pwd)
seeds=$PWD/tests/fuzz/corpus
status=0
printf '%-22s %12s %9s  %-18s %s\n' target executions seconds "corpus (libFuzzer)" "new inputs"
for t in fuzz_calfile fuzz_options fuzz_tarnok_options fuzz_tarnolog_options fuzz_vmixer fuzz_probe \
         fuzz_csvtail fuzz_httpquery fuzz_circuits; do
  work=$dir/corpus/$t
  mkdir -p "$work"
  before=$(ls "$work" | wc -l)
  log=$dir/$t.log
  start=$(date +%s.%N)
  # libFuzzer writes new inputs into the first corpus folder only.
  if (cd "$dir" && "$dir/tests/fuzz/$t" "${limit[@]}" -print_final_stats=1 \
      -artifact_prefix="$dir/crashes/$t-" "$work" "$seeds/$t") >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  end=$(date +%s.%N)
  # A target that fails on a seed prints no corpus line: its row is still shown.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corp=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  units=$(( $(ls "$work" | wc -l) - before ))
  printf '%-22s %12s %9.1f  %-18s %s  %s\n' "$t" "${execs:-?}" \
    "$(echo "$end - $start" | bc)" "${corp:-?}" "$units" "$result"
  [ $result = ok ] || tail -40 "$log"
done
exit $status
