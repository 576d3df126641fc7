#!/usr/bin/env bash
# Builds the C++ unit tests with ThreadSanitizer in build/tsan and runs them,
# the batch stress test with many more rounds than in the normal run.
#
# oneTBB comes from the distribution without ThreadSanitizer instrumentation:
# the hand-over of work to its threads is taught to the sanitizer in
# src/parallel/parallel.cpp, and the few reports that remain inside oneTBB's
# own code are listed in scripts/tsan-suppressions.txt with their reasons.
#
# Environment: JOBS (default 2) build jobs; STRESS_ROUNDS (default 40)
# repetitions of the stress test; CTEST_ARGS extra ctest arguments (for
# example "-R Stress"); TSAN_EXTRA_OPTIONS more sanitizer options.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/tsan
reports=$build/reports

if [ ! -x .venv/bin/python ]; then
  echo "sanitize-tsan: .venv is missing; run 'make setup' first" >&2
  exit 2
fi
export PATH="$root/.venv/bin:$PATH"  # cmake and ninja from the dev requirements
if [ ! -e "$(g++ -print-file-name=libtsan.so)" ]; then
  echo "sanitize-tsan: libtsan not found: install libtsan2" >&2
  exit 2
fi

start=$(date +%s)
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DQUELVANE_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
# Only the unit tests: the extension module is not run here.
targets=()
for source in tests/cpp/*_test.cpp; do
  targets+=(--target "$(basename "$source" .cpp)")
done
cmake --build "$build" -j "${JOBS:-2}" "${targets[@]}"
echo "sanitize-tsan: build took $(($(date +%s) - start)) s"

rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:history_size=7:suppressions=$root/scripts/tsan-suppressions.txt:print_suppressions=1:log_path=$reports/tsan${TSAN_EXTRA_OPTIONS:+:$TSAN_EXTRA_OPTIONS}"
export QUELVANE_STRESS_ROUNDS=${STRESS_ROUNDS:-40}

status=0
start=$(date +%s)
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-2}" --timeout 3600 ${CTEST_ARGS:-} || status=$?
echo "sanitize-tsan: ctest took $(($(date +%s) - start)) s (exit $status)"

# Each test process writes a file: its reports, if any, and the suppressions
# it used.
shopt -s nullglob
files=("$reports"/tsan.*)
found=()
for file in "${files[@]}"; do
  grep -q '^WARNING: ThreadSanitizer' "$file" && found+=("$file")
done
if ((${#files[@]})); then
  echo "sanitize-tsan: suppressed reports, by entry:"
  { grep -h -E '^ *[0-9]+ (race|race_top|called_from_lib):' "${files[@]}" || true; } |
    awk '{n[$2] += $1} END {for (k in n) printf "  %6d %s\n", n[k], k}' | sort -k2
fi
if ((${#found[@]})); then
  echo "sanitize-tsan: reports in ${#found[@]} test process(es):" >&2
  for report in "${found[@]}"; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  [ "$status" -ne 0 ] || status=1
fi
if [ "$status" -eq 0 ]; then
  echo "sanitize-tsan: clean"
fi
exit $status
