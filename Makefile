# The README's two commands. Both install what is missing first.
.PHONY: run test build asan bench deps clean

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

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

clean:
	rm -rf build
