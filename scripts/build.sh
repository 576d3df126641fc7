#!/usr/bin/env bash
# Builds and installs the extension module into .venv, together with the C++
# unit tests. The CMake build directory is kept, so a second run only
# recompiles what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
options=()
if command -v ccache >/dev/null 2>&1; then
  options+=(-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Warnings are errors in CI (CI=true), or wherever QUELVANE_WERROR=ON is set;
# QUELVANE_WERROR=OFF turns them back into warnings in a kept build directory.
werror=${QUELVANE_WERROR:-}
[ -z "$werror" ] && [ "${CI:-}" = true ] && werror=ON
if [ -n "$werror" ]; then
  options+=(-C "cmake.define.QUELVANE_WERROR=$werror")
fi
.venv/bin/python -m pip install -q --no-build-isolation --no-deps \
  -C build-dir=build/release \
  -C cmake.define.QUELVANE_BUILD_TESTS=ON \
  "${options[@]}" .
