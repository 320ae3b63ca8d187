#!/usr/bin/env bash
# Installs what is needed, builds the module and the C++ tests, starts a
# throwaway PostgreSQL cluster and runs every test against it and SQLite
# (with ORVAN_SANITIZERS=1 also the sanitizer build and the fuzz smoke runs).
#   scripts/test.sh [PYTEST_ARG ...]
# The Python tests run in worker processes side by side (pytest-xdist), one
# per core and at least four: ORVAN_TEST_WORKERS=N sets their number (0 runs
# them in this process, one after another). Tests marked with one
# xdist_group run on one worker, in order.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
# Nested pooled-connection checkouts fail loudly in every test run.
export ORVAN_POOL_NESTING_CHECK=1
jobs=$(nproc)
workers=${ORVAN_TEST_WORKERS:-$(( jobs > 4 ? jobs : 4 ))}
# Each phase's wall and CPU time (user + system, its children included).
phase() { local TIMEFORMAT="phase $1: %R s wall, %U s user, %S s sys"; shift; time "$@"; }
phase install-deps bash scripts/install-deps.sh
# The module and the C++ tests come from one build tree (build/cpp), so the
# engine's sources are compiled once for both.
phase build bash scripts/build.sh -Cbuild-dir=build/cpp -Ccmake.define.ORVAN_BUILD_TESTS=ON
# From here every job runs in a process group of its own (job control), the
# script waiting for it: an interrupt (Ctrl+C, SIGTERM, SIGHUP) reaches the
# script, whose trap ends each job still running with every process it
# started, then stops the cluster. A job's group is interrupted as Ctrl+C
# would (pytest then ends its tests, and they the children they started in
# sessions of their own); what is left of it after 20 s is killed.
fg="" bg=""
# Whether the process group $1 (if any) has a process that has not ended.
running() {
  [ -n "$1" ] && ps -e -o pgid= -o stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { f = 1 } END { exit !f }'
}
stop_all() {
  local g i
  trap '' INT TERM HUP
  for g in $fg $bg; do kill -INT -- "-$g" 2>/dev/null || true; done
  for i in $(seq 200); do
    running "$fg" || running "$bg" || break
    sleep 0.1
  done
  for g in $fg $bg; do kill -KILL -- "-$g" 2>/dev/null || true; done
  [ -z "${ORVAN_TEST_PG_DIR:-}" ] || bash scripts/pg-cluster.sh stop "$ORVAN_TEST_PG_DIR"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
eval "$(bash scripts/pg-cluster.sh start)"
set -m
# Runs "$@" as a job and waits for it.
job() {
  local rc=0
  "$@" &
  fg=$!
  wait "$fg" || rc=$?
  fg=""
  return "$rc"
}
status=0
# ORVAN_SANITIZERS=1 (set by CI) also runs the C++ tests under AddressSanitizer
# and UndefinedBehaviorSanitizer and every fuzz target for a short while. Their
# two build trees are compiled beside the tests, at a lower priority, so they
# take the cores the tests leave idle while they wait; their runs follow the
# tests.
if [ "${ORVAN_SANITIZERS:-0}" = 1 ]; then
  mkdir -p build
  { phase sanitizer-build nice -n 10 bash scripts/sanitizers.sh --build-only; } >build/sanitizer-build.out 2>&1 &
  bg=$!
fi
phase ctest job bash -c 'cd build/cpp && ctest --output-on-failure -j"$1"' ctest "$jobs" || status=1
# run from outside the source tree so the installed module is the one imported
xdist=()
[ "$workers" = 0 ] || xdist=(-n "$workers" --dist loadgroup)
phase pytest job $PY -m pytest -q -p no:cacheprovider "${xdist[@]}" "$(pwd)/tests/py" "$@" || status=1
if [ -n "$bg" ]; then
  wait "$bg" || status=1
  bg=""
  cat build/sanitizer-build.out
  phase sanitizers job bash scripts/sanitizers.sh "${ORVAN_FUZZ_SECONDS:-20}" || status=1
fi
exit $status
