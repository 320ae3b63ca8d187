#!/usr/bin/env bash
# Installs what is needed, builds the module and the C++ tests, starts a
# throwaway PostgreSQL cluster and runs every test against it and SQLite
# (with ORVAN_SANITIZERS=1 also the sanitizer build and the fuzz smoke runs).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
# Nested pooled-connection checkouts fail loudly in every test run.
export ORVAN_POOL_NESTING_CHECK=1
bash scripts/install-deps.sh
# The module and the C++ tests come from one build tree (build/cpp), so the
# engine's sources are compiled once for both.
bash scripts/build.sh -Cbuild-dir=build/cpp -Ccmake.define.ORVAN_BUILD_TESTS=ON
eval "$(bash scripts/pg-cluster.sh start)"
trap 'bash scripts/pg-cluster.sh stop "$ORVAN_TEST_PG_DIR"' EXIT
status=0
(cd build/cpp && ctest --output-on-failure -j"$(nproc)") || status=1
# run from outside the source tree so the installed module is the one imported
$PY -m pytest -q -p no:cacheprovider "$(pwd)/tests/py" "$@" || status=1
# ORVAN_SANITIZERS=1 (set by CI) also runs the C++ tests under AddressSanitizer
# and UndefinedBehaviorSanitizer and every fuzz target for a short while.
if [ "${ORVAN_SANITIZERS:-0}" = 1 ]; then
  bash scripts/sanitizers.sh "${ORVAN_FUZZ_SECONDS:-20}" || status=1
fi
exit $status
