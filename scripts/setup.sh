#!/usr/bin/env bash
# Prepares a fresh Debian machine: system libraries, a virtual environment
# with the build and test dependencies, and the installed extension module.
# Safe to run again: every step is skipped when already done.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for pkg in libtbb-dev libtiff-dev libgtest-dev pkg-config libhdf5-dev hdf5-filter-plugin liblz4-dev zlib1g-dev libdeflate-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
bash scripts/install-packages.sh "${missing[@]}"

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
stamp=.venv/.deps-installed
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi
