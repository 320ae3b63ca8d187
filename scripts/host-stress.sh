#!/usr/bin/env bash
# The long versions of the exit and fork tests: every child-process case of
# tests/py/test_host_process.py, tests/py/test_pool_fork.py,
# tests/py/test_data_folder_files.py and tests/py/test_sqlite_store_file.py,
# on SQLite and PostgreSQL, with ORVAN_HOST_RUNS children each (default 300;
# CI runs 16 exit children, 64 forks per case, 32 forks during Engine(), 128
# opens against a link another user cycles, and 2 rounds of each store-file
# case, one more for every further 32 runs), and an eighth of that many exits
# with engine work past the exit's bound (about 10 s of three busy threads
# each; CI runs 2); and the deliveries racing in threads and processes of
# tests/py/test_model_call_races.py, ORVAN_HOST_RUNS rounds each (CI runs 6).
# Builds and installs the module first.
#   bash scripts/host-stress.sh [RUNS] [pytest args ...]
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
export ORVAN_HOST_RUNS=${1:-300}
shift || true
export ORVAN_POOL_NESTING_CHECK=1
bash scripts/install-deps.sh
bash scripts/build.sh
cd /tmp
exec $PY -m pytest -q -p no:cacheprovider \
  "$OLDPWD/tests/py/test_host_process.py" "$OLDPWD/tests/py/test_pool_fork.py" \
  "$OLDPWD/tests/py/test_data_folder_files.py" "$OLDPWD/tests/py/test_sqlite_store_file.py" \
  "$OLDPWD/tests/py/test_model_call_races.py" "$@"
