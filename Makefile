# The README's two commands. Both install what is missing first.
.PHONY: run test build asan deps clean

deps:
	@bash scripts/deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

run: build
	./build/default/host/serkad $(ARGS)

test: build
	ctest --preset default

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

clean:
	rm -rf build
