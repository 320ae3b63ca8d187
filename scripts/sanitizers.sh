#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer + UndefinedBehaviorSanitizer
# (build/asan), runs them, then runs every fuzz target briefly.
#   scripts/sanitizers.sh [FUZZ_SECONDS]     default 20 s per fuzz target
#   scripts/sanitizers.sh --build-only       builds both trees, runs nothing
# The tests that need PostgreSQL read ORVAN_TEST_PG_DSN (scripts/test.sh
# starts the cluster before calling this). Any sanitizer report fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = --build-only ]; then build_only=1; secs=0; else secs=${1:-20}; fi
jobs=$(nproc)
status=0
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# -O1 with line tables only: about half the compile time of -O2 -g, and the
# reports still carry file and line.
cmake -S . -B build/asan -DORVAN_SANITIZE=ON -DORVAN_BUILD_TESTS=ON -DORVAN_BUILD_MODULE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null || exit 1
cmake --build build/asan -j"$jobs" >build/asan-build.log 2>&1 || { tail -40 build/asan-build.log; exit 1; }
if [ $build_only = 1 ]; then
  FUZZ_BUILD_JOBS=$jobs bash scripts/fuzz.sh --build-only
  exit
fi
(cd build/asan && ctest --output-on-failure -j"$jobs" -E '^ffi$') || status=1
# The binding tests embed CPython: its interpreter memory is suppressed (see
# scripts/lsan.supp), every other leak still fails.
(cd build/asan && ASAN_OPTIONS=$ASAN_OPTIONS:malloc_context_size=4 \
  LSAN_OPTIONS=suppressions=$(pwd)/../../scripts/lsan.supp:print_suppressions=0 \
  ctest --output-on-failure -R '^ffi$') || status=1
FUZZ_BUILD_JOBS=$jobs bash scripts/fuzz.sh "$secs" || status=1
exit $status
