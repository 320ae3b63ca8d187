#!/usr/bin/env bash
# Builds the module and runs the demonstration on an embedded SQLite store.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd /tmp && exec ${PYTHON:-python3} "$OLDPWD/scripts/demo.py"
