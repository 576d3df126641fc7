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
