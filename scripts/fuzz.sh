#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds.
#   scripts/fuzz.sh [SECONDS] [TARGET ...]     default: 60 s, every target
#   scripts/fuzz.sh --build-only [TARGET ...]  builds the targets, runs nothing
# Targets are the fuzz/fuzz_<name>.cpp names (json, batch, ...). Seeds come from
# the test fixtures (fuzz/make_seeds.py); the grown corpus stays in
# build/fuzz/corpus/<name> between runs, crash inputs land in build/fuzz/artifacts/.
# FUZZ_WORKERS=N runs N processes per target (executions add up); runs of 300 s
# or more default to half the machine's cores, shorter smoke runs to one process.
# Targets run side by side, as many at once as the cores hold their workers
# (FUZZ_PARALLEL=N sets it).
# Exit status is non-zero when any target reports a finding.
set -uo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = --build-only ]; then build_only=1; shift; secs=0; else secs=${1:-60}; shift || true; fi
build=build/fuzz
CC=${FUZZ_CC:-clang} CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$build" -DORVAN_BUILD_FUZZ=ON \
  -DORVAN_BUILD_MODULE=OFF -DORVAN_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/fuzz_*.cpp; do n=$(basename "$f" .cpp); targets+=("${n#fuzz_}"); done
fi
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}" >"$build/build.log" 2>&1 \
  || { tail -40 "$build/build.log"; exit 1; }
[ $build_only = 0 ] || exit 0
rm -rf "$build/seeds"
python3 fuzz/make_seeds.py "$build/seeds" >/dev/null || exit 1
mkdir -p "$build/artifacts" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
if [ "$secs" -ge 300 ]; then default_workers=$(( $(nproc) / 2 )); else default_workers=1; fi
[ "$default_workers" -ge 1 ] || default_workers=1
workers=${FUZZ_WORKERS:-$default_workers}
parallel=${FUZZ_PARALLEL:-$(( $(nproc) / workers ))}
[ "$parallel" -ge 1 ] || parallel=1
run_target() {
  local t=$1 corpus="$build/corpus/$1" log="$build/logs/$1.log" rc execs rate res
  mkdir -p "$corpus"
  local extra=() opts=()
  [ -d "fuzz/regressions/$t" ] && extra+=("fuzz/regressions/$t")
  if [ "$workers" -gt 1 ]; then opts=(-fork="$workers"); fi
  "$build/fuzz_$t" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 -max_len=${FUZZ_MAX_LEN:-16384} \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "${opts[@]}" \
    "$corpus" "$build/seeds/$t" "${extra[@]}" >"$log" 2>&1
  rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{s+=$2} END {print s+0}')
  if [ "$execs" = 0 ]; then execs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#'); fi
  rate=$(( ${execs:-0} / (secs > 0 ? secs : 1) ))
  if [ $rc -eq 0 ]; then res=ok; else res="FINDING (see $log)"; fi
  printf '%-16s %12s %10s  %s\n' "$t" "${execs:-0}" "$rate" "$res" >"$build/logs/$t.result"
}
running=0
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.result"
  if [ $running -ge "$parallel" ]; then wait -n; running=$((running - 1)); fi
  run_target "$t" &
  running=$((running + 1))
done
wait
status=0
printf '%-16s %12s %10s  %s\n' target execs exec/s result
for t in "${targets[@]}"; do
  if [ -f "$build/logs/$t.result" ]; then cat "$build/logs/$t.result"; else printf '%-16s %12s %10s  %s\n' "$t" 0 0 "NO RESULT"; fi
  grep -q '  ok$' "$build/logs/$t.result" 2>/dev/null || status=1
done
exit $status
