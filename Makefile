# Entry points; each target does its own set-up on a fresh machine.
.PHONY: setup build test clean

setup:
	bash scripts/setup.sh

build: setup
	bash scripts/build.sh

test: build
	bash scripts/test.sh

clean:
	rm -rf build .venv

# Calibrates and integrates the shipped sample image; results go to out/.
.PHONY: demo
demo: build
	.venv/bin/python examples/demo.py

# Builds the libFuzzer targets (clang, installed when absent) into build/fuzz
# and runs each for FUZZ_SECONDS (default 60); see scripts/fuzz.sh.
.PHONY: fuzz
fuzz:
	bash scripts/fuzz.sh

# Sanitizer runs, not part of `make test`: `asan` builds the module and the C++
# tests with AddressSanitizer and UndefinedBehaviorSanitizer into build/asan and
# runs pytest and CTest against them; `tsan` builds the C++ tests with
# ThreadSanitizer into build/tsan and runs them with a longer stress test. See
# docs/hardening.md.
.PHONY: asan tsan
asan: setup
	bash scripts/sanitize-asan.sh

tsan: setup
	bash scripts/sanitize-tsan.sh

# Benchmark suite on synthetic 2048 x 2048 data; prints a table with ratios to
# baselines timed in the same run and writes benchmarks/results.json.
.PHONY: bench
bench: build
	.venv/bin/python benchmarks/run.py
