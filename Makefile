# Quick start: `make run` and `make test` on a fresh Debian 12 machine.
.PHONY: deps build run test asan tsan fuzz fuzz-smoke bench format format-check clean

FUZZ_SECONDS ?= 20

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@ln -sf build/release/compile_commands.json compile_commands.json

run: build
	@build/release/spotquote

test: build
	@ctest --preset release

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	@ctest --preset tsan

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

# Runs every fuzzer for FUZZ_SECONDS each.
fuzz-smoke: fuzz
	@for f in build/fuzz/fuzz/*_fuzzer; do \
	  name=$$(basename $$f); echo "== $$name"; mkdir -p build/fuzz/corpus/$$name; \
	  if ! $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 build/fuzz/corpus/$$name \
	      > build/fuzz/$$name.log 2>&1; then tail -n 40 build/fuzz/$$name.log; exit 1; fi; \
	  tail -n 1 build/fuzz/$$name.log; \
	done

bench: build
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

format:
	@find src tests fuzz bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

format-check:
	@find src tests fuzz bench -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run -Werror

clean:
	@rm -rf build
