#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address, undefined-behaviour
# and leak checks) into build/fuzz and runs each for a bounded time.
#
#   scripts/fuzz.sh [target...]      targets: poni calibrant tiff cbf edf (default: all)
#
# Environment:
#   FUZZ_SECONDS   time per target in seconds (default 60)
#   FUZZ_TIMEOUT   seconds one input may take before it counts as a hang (default 10)
#   FUZZ_RSS_MB    memory limit of a fuzzing process in MiB (default 1024; 4096
#                  for tiff, whose loader may fill a 2 GiB frame from tags
#                  within its decoder limits before the pixel data turns out
#                  to be missing)
#   CLANG_VERSION  Debian clang version to use (default 19: the oldest in
#                  Debian 12 whose C++23 mode has std::expected with libstdc++ 12)
#
# New inputs go to build/fuzz/corpus/<target>; the committed seeds in
# fuzz/corpus/<target> are only read. A crash, hang or leak leaves its input in
# build/fuzz/artifacts/<target>/ and makes the script exit non-zero after the
# remaining targets have run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
timeout=${FUZZ_TIMEOUT:-10}
clang_version=${CLANG_VERSION:-19}
cxx=clang++-$clang_version
all_targets=(poni calibrant tiff cbf edf)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  case " ${all_targets[*]} " in
    *" $t "*) ;;
    *) echo "unknown fuzz target: $t (known: ${all_targets[*]})" >&2; exit 2 ;;
  esac
done

# Tools: clang with its libFuzzer and sanitizer runtimes, libtiff, CMake.
missing=()
command -v "$cxx" >/dev/null 2>&1 || missing+=("clang-$clang_version")
dpkg -s "libclang-rt-$clang_version-dev" >/dev/null 2>&1 || missing+=("libclang-rt-$clang_version-dev")
dpkg -s libtiff-dev >/dev/null 2>&1 || missing+=(libtiff-dev)
dpkg -s zlib1g-dev >/dev/null 2>&1 || missing+=(zlib1g-dev)
cmake=cmake
if [ -x .venv/bin/cmake ]; then
  cmake=.venv/bin/cmake
elif ! command -v cmake >/dev/null 2>&1; then
  missing+=(cmake)
fi
bash scripts/install-packages.sh "${missing[@]}"

build=build/fuzz
generator=()
command -v ninja >/dev/null 2>&1 && [ ! -f "$build/CMakeCache.txt" ] && generator=(-G Ninja)
"$cmake" -S fuzz -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
"$cmake" --build "$build" -j2

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
symbolizer=$(command -v "llvm-symbolizer-$clang_version" || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

failed=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  rss_mb=${FUZZ_RSS_MB:-$([ "$t" = tiff ] && echo 4096 || echo 1024)}
  echo "== fuzzing $t for ${seconds}s"
  if "$build/${t}_fuzz" "$work" "fuzz/corpus/$t" \
      -dict="fuzz/dict/$t.dict" \
      -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss_mb" \
      -max_len=65536 -detect_leaks=1 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" 2>"$build/$t.log"; then
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$build/$t.log" || true
  else
    failed+=("$t")
    echo "!! $t failed; log: $build/$t.log, inputs: $artifacts/" >&2
    grep -E 'ERROR|SUMMARY|invariant broken|Test unit written' "$build/$t.log" >&2 || true
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing found no problems (${targets[*]}, ${seconds}s each)"
