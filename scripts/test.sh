#!/usr/bin/env bash
# Runs the whole test suite: pytest for the Python surface, CTest for the
# C++ internals. Assumes setup.sh and build.sh have run.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
.venv/bin/python -m pytest -q -p no:cacheprovider || status=$?
ctest --test-dir build/release --output-on-failure -j2 || status=$?
exit $status
