# Quick start: `make run` and `make test` on a fresh Debian 12 machine.
.PHONY: deps package-deps test-deps build run test test-clang check-none-build install uninstall package asan tsan fuzz fuzz-smoke bench bench-compare format format-check clean

FUZZ_SECONDS ?= 20
# One clang-format version on every system: each version formats some code
# differently (Debian 12's default clang-format is 14, Debian 13's 19).
CLANG_FORMAT ?= clang-format-19
PREFIX ?= /usr/local
# The build tree that make install and make uninstall work on.
BUILD_DIR ?= build/release

# What building the program needs.
deps:
	@scripts/install-deps

# That, plus the Debian packaging tools.
package-deps:
	@scripts/install-deps package

# What the tests, sanitizer and fuzz builds, benchmarks and package checks need.
test-deps:
	@scripts/install-deps test

# The user build (release preset, warnings are not errors): the program only.
build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target spotquote

run: build
	@build/release/spotquote

# Every test, in the ci preset: the release build with warnings as errors.
test: test-deps
	@cmake --preset ci >/dev/null
	@cmake --build --preset ci
	@ln -sf build/ci/compile_commands.json compile_commands.json
	@ctest --preset ci

# Every test again in the ci-clang preset: the same build with clang-19.
test-clang: test-deps
	@cmake --preset ci-clang >/dev/null
	@cmake --build --preset ci-clang
	@ctest --preset ci-clang

# The build a Debian package makes: build type None with dpkg-buildflags' flags
# (their hardening turned off but for PIE, so that what is checked is the
# project's own),
# and the release binary's hardening check on its spotquote.
check-none-build: test-deps
	@cmake -S . -B build/none -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_COMPILER=g++ \
	  -DSQ_TESTS=ON -DSQ_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=-all,+pie dpkg-buildflags --get CXXFLAGS) $$(DEB_BUILD_MAINT_OPTIONS=hardening=-all,+pie dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=-all,+pie dpkg-buildflags --get LDFLAGS)" >/dev/null
	@cmake --build build/none --target spotquote
	@ctest --test-dir build/none -R '^release_hardening$$' --output-on-failure --no-tests=error

# Installs what make build built, the program stripped; it brings the program
# up to date but installs no packages (run make build first). The files put in
# place are listed in $(BUILD_DIR)/install_manifest.txt, which make uninstall
# reads.
install:
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  echo "make install: nothing is built in $(BUILD_DIR); run make build first" >&2; exit 1; fi
	@cmake --build $(BUILD_DIR) --target spotquote
	@cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --strip

# Removes every file the last make install put in place, and the program's own
# directories (share/doc/spotquote) once they are empty.
uninstall:
	@if [ ! -f $(BUILD_DIR)/install_manifest.txt ]; then \
	  echo "make uninstall: no $(BUILD_DIR)/install_manifest.txt: nothing installed from here" >&2; \
	  exit 1; fi
	@xargs -d '\n' rm -f -- <$(BUILD_DIR)/install_manifest.txt
	@sed 's|/[^/]*$$||' $(BUILD_DIR)/install_manifest.txt | sort -ru | grep -E '/spotquote(/examples)?$$' | \
	  xargs -r -d '\n' rmdir --ignore-fail-on-non-empty --
	@rm -f $(BUILD_DIR)/install_manifest.txt

# The Debian package and its -dbgsym package, built through debian/ by
# dpkg-buildpackage from a copy of the tree in build/package, and checked with
# lintian.
package: package-deps
	@scripts/build-package build/package
	@lintian --fail-on error,warning build/package/spotquote_*.changes

asan: test-deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

tsan: test-deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	@ctest --preset tsan

fuzz: test-deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

# Runs every fuzzer for FUZZ_SECONDS each, with its flags from fuzz/options.txt,
# starting from the committed corpus; new inputs go to build/fuzz/corpus/<target>.
fuzz-smoke: fuzz
	@for f in build/fuzz/fuzz/*_fuzzer; do \
	  name=$$(basename $$f); target=$${name%_fuzzer}; echo "== $$name"; \
	  flags=$$(awk -v t=$$target '$$1 == t { $$1 = ""; print }' fuzz/options.txt); \
	  if [ -z "$$flags" ]; then echo "$$target has no line in fuzz/options.txt"; exit 1; fi; \
	  mkdir -p build/fuzz/corpus/$$target; \
	  if ! $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 $$flags \
	      build/fuzz/corpus/$$target fuzz/corpus/$$target > build/fuzz/$$name.log 2>&1; then \
	    tail -n 40 build/fuzz/$$name.log; exit 1; fi; \
	  tail -n 1 build/fuzz/$$name.log; \
	done

bench: test-deps
	@cmake --preset ci >/dev/null
	@cmake --build --preset ci
	@for b in build/ci/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# Whole-process medians of spotquote, curl -s and the two floor clients, small and
# large bodies (root, nginx).
bench-compare: test-deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target spotquote
	@bench/compare_curl.sh

format:
	@find src tests fuzz bench -name '*.cpp' -o -name '*.h' | xargs $(CLANG_FORMAT) -i

format-check:
	@find src tests fuzz bench -name '*.cpp' -o -name '*.h' | xargs $(CLANG_FORMAT) --dry-run -Werror

clean:
	@rm -rf build
