#!/usr/bin/env bash
# Builds the extension module and the C++ unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/asan, then runs the whole pytest suite
# and CTest against that build.
#
# The release package in .venv is left alone. Python runs through a small
# environment in build/asan/venv whose `python` is a wrapper that preloads the
# sanitizer runtimes (the interpreter itself is not instrumented) and puts the
# sanitized module first on the path; it sees the packages of .venv through a
# .pth file. Because the wrapper is sys.executable, tests that start a fresh
# interpreter (the command-line tests, dask workers, thread-count checks) run
# the sanitized module too, even when they pass their own environment.
#
# Every AddressSanitizer report goes to a file under build/asan/reports; the
# run fails when any report was written, also when it came from a subprocess
# whose exit status a test does not look at. UBSan findings are fatal at the
# first one: the process prints the report to its standard error and exits
# with status 97 (GCC's UBSan runtime ignores log_path next to ASan's), so a
# finding in pytest's own process ends the run and one in a subprocess fails
# the test that started it.
#
# Environment: JOBS (default 2) build jobs; PYTEST_ARGS extra pytest arguments,
# split at blanks (for example "tests/python/test_batch.py -x"); SKIP_CTEST=1
# runs pytest only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/asan
reports=$build/reports

if [ ! -x .venv/bin/python ]; then
  echo "sanitize-asan: .venv is missing; run 'make setup' first" >&2
  exit 2
fi
export PATH="$root/.venv/bin:$PATH"  # cmake and ninja from the dev requirements

libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
  if [ ! -e "$lib" ]; then
    echo "sanitize-asan: sanitizer runtime not found ($lib): install libasan8 and libubsan1" >&2
    exit 2
  fi
done
libasan=$(readlink -f "$libasan")
libubsan=$(readlink -f "$libubsan")

# ---------------------------------------------------------------- build
# -O1 keeps stacks readable at a bearable speed. float-cast-overflow is not
# part of GCC's -fsanitize=undefined but is undefined behaviour all the same
# (NaN or out-of-range doubles converted to integers, as in bin indices).
# -fno-sanitize-recover makes every UBSan finding fatal. The libstdc++ flags
# add bounds checks to operator[] and container-overflow annotations to
# std::vector, so reads between size() and capacity() are caught too.
extra_flags="-fsanitize=float-cast-overflow -fno-sanitize-recover=all -D_GLIBCXX_ASSERTIONS -D_GLIBCXX_SANITIZE_VECTOR=1"
start=$(date +%s)
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_FLAGS="$extra_flags" \
  -DQUELVANE_SANITIZE=ON \
  -DQUELVANE_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build "$build" -j "${JOBS:-2}"
echo "sanitize-asan: build took $(($(date +%s) - start)) s"

module=$(ls "$build"/python/quelvane*.so)
if ! readelf -d "$module" | grep -q 'libasan'; then
  echo "sanitize-asan: $module is not linked against libasan" >&2
  exit 1
fi

# ---------------------------------------------------------------- interpreter
venv=$build/venv
base_python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
base_python=$(readlink -f "$base_python")
if [ ! -f "$venv/pyvenv.cfg" ]; then
  "$base_python" -m venv --without-pip "$venv"
fi
site_packages=$("$base_python" - "$venv" <<'EOF'
import sys, sysconfig
print(sysconfig.get_path("purelib", vars={"base": sys.argv[1], "platbase": sys.argv[1]}))
EOF
)
release_site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
# The dev packages of .venv, processed like a site directory (their own .pth
# files included); they come after PYTHONPATH, so the sanitized module wins
# over the release one installed there.
echo "import site; site.addsitedir('$release_site')" >"$site_packages/quelvane-release-site.pth"

asan_options="halt_on_error=1:exitcode=96:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
ubsan_options="halt_on_error=1:print_stacktrace=1:exitcode=97"
for name in python python3 "$(basename "$base_python")"; do
  rm -f "$venv/bin/$name"
  cat >"$venv/bin/$name" <<EOF
#!/usr/bin/env bash
# Written by scripts/sanitize-asan.sh: the interpreter with the sanitizer
# runtimes preloaded and the module of build/asan first on the path.
case ":\${LD_PRELOAD:-}:" in
  *":$libasan:"*) ;;
  *) export LD_PRELOAD="$libasan:$libubsan\${LD_PRELOAD:+:\$LD_PRELOAD}" ;;
esac
case ":\${PYTHONPATH:-}:" in
  *":$build/python:"*) ;;
  *) export PYTHONPATH="$build/python:$root/cli\${PYTHONPATH:+:\$PYTHONPATH}" ;;
esac
export ASAN_OPTIONS="$asan_options:detect_leaks=0"
export UBSAN_OPTIONS="$ubsan_options"
export PYTHONMALLOC=malloc
exec -a "\$0" "$base_python" "\$@"
EOF
  chmod +x "$venv/bin/$name"
done
# The console script, as pip would write it, on the sanitized interpreter.
cat >"$venv/bin/quelvane" <<EOF
#!$venv/bin/python
import sys
from quelvane_cli.main import main
sys.exit(main())
EOF
chmod +x "$venv/bin/quelvane"
python=$venv/bin/python

rm -rf "$reports"
mkdir -p "$reports"

# The tests must import the sanitized module, with both runtimes loaded.
"$python" - "$build/python" <<'EOF'
import pathlib, sys
import quelvane
where = pathlib.Path(quelvane.__file__).resolve()
expected = pathlib.Path(sys.argv[1]).resolve()
maps = pathlib.Path("/proc/self/maps").read_text()
problems = []
if where.parent != expected:
    problems.append(f"quelvane imported from {where}, not from {expected}")
for runtime in ("libasan", "libubsan"):
    if runtime not in maps:
        problems.append(f"{runtime} is not loaded")
if problems:
    sys.exit("sanitize-asan: " + "; ".join(problems))
print(f"sanitize-asan: testing {where}")
EOF

# ---------------------------------------------------------------- tests
status=0
start=$(date +%s)
# A check of resident memory cannot hold here: ASan keeps freed blocks in
# quarantine (256 MiB by default) to catch later uses, so the resident size
# of a process that allocates and frees keeps growing until that is full.
# Leaks of the C++ code are looked for by LeakSanitizer in the CTest part.
deselect=(--deselect tests/python/test_stress.py::test_memory_stays_flat)
# shellcheck disable=SC2086
"$python" -m pytest -q -p no:cacheprovider "${deselect[@]}" ${PYTEST_ARGS:-} || status=$?
echo "sanitize-asan: pytest took $(($(date +%s) - start)) s (exit $status)"

if [ "${SKIP_CTEST:-0}" != 1 ]; then
  start=$(date +%s)
  ctest_status=0
  # The unit tests are all instrumented: leaks are looked for there.
  ASAN_OPTIONS="$asan_options:detect_leaks=1" UBSAN_OPTIONS="$ubsan_options" \
    ctest --test-dir "$build" --output-on-failure -j "${JOBS:-2}" || ctest_status=$?
  echo "sanitize-asan: ctest took $(($(date +%s) - start)) s (exit $ctest_status)"
  [ "$ctest_status" -eq 0 ] || status=$ctest_status
fi

shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
  echo "sanitize-asan: ${#found[@]} sanitizer report(s):" >&2
  for report in "${found[@]}"; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  [ "$status" -ne 0 ] || status=1
fi
if [ "$status" -eq 0 ]; then
  echo "sanitize-asan: clean"
fi
exit $status
