#!/usr/bin/env bash
# Builds and installs the extension module into the current Python.
#   scripts/build.sh [PIP_OPTION ...]   e.g. -Cbuild-dir=DIR (scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
$PY -m pip install -q --disable-pip-version-check --no-build-isolation "$@" .
