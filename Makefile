# The README's two commands. Both install what is missing first.
.PHONY: run test build asan bench fuzz-smoke deps package test-systemd clean

# Seconds each fuzz target runs in fuzz-smoke.
FUZZ_SECONDS ?= 60

deps:
	@bash scripts/deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

run: build
	./build/default/host/serkad $(ARGS)

test: build
	ctest --preset default

# Benchmarks (not tests): in-process ones, then serkad against net-snmp peers over real SNMP.
bench: build
	python3 bench/run_bench.py build/default $(ARGS)

package: build
	@cmake --build --preset default --target package

# The package under a real systemd in a container (systemd-nspawn, a rootfs from mmdebstrap):
# root only, not part of make test.
test-systemd: package
	python3 tests/systemd/systemd_e2e.py build/default

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

# Each fuzz target for FUZZ_SECONDS from its corpus (fuzz preset, clang); stops at the first crash.
fuzz-smoke: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@for t in build/fuzz/tests/fuzz/fuzz_*; do \
	  [ -f "$$t" ] && [ -x "$$t" ] || continue; \
	  name=$${t##*/fuzz_}; echo "fuzz-smoke: $$name for $(FUZZ_SECONDS) s"; \
	  "$$t" -max_total_time=$(FUZZ_SECONDS) build/fuzz/tests/fuzz/corpus/$$name || exit 1; \
	done

clean:
	rm -rf build
