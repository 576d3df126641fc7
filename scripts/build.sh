#!/usr/bin/env bash
# Builds and installs the extension module into .venv, together with the C++
# unit tests. The CMake build directory is kept, so a second run only
# recompiles what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
.venv/bin/python -m pip install -q --no-build-isolation --no-deps \
  -C build-dir=build/release \
  -C cmake.define.QUELVANE_BUILD_TESTS=ON \
  "${launcher[@]}" .
