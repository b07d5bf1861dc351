# The two commands of the README. Both do all the set-up on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
# Where `make install` puts the suite; DESTDIR stages it elsewhere.
PREFIX ?= /usr/local
export DESTDIR

# The build runs make again inside; its "Entering directory" lines would bury
# what the commands print.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build quiet-build release run test bench format format-check clean install \
	uninstall package

all: build

deps:
	@bash scripts/install-deps.sh

# Warnings are errors here, as in CI; a plain cmake configure leaves them
# warnings.
configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVREL_WERROR=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The Release configuration a packager builds (-O3, where gcc finds warnings
# that -O2 does not), in a folder of its own and without the tests: CI
# compiles it after `make test` so that build cannot break unseen.
RELEASE_BUILD ?= build-release
release: deps
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DOVREL_TESTS=OFF \
		-DOVREL_WERROR=ON >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS)

# Only what the demo runs is built, not the tests; the build's own lines go to
# a log, shown when the build fails.
run: configure
	@echo "Building the demo's programs (log: $(BUILD)/demo-build.log)..."
	@cmake --build $(BUILD) --target demo -j $(JOBS) >$(BUILD)/demo-build.log 2>&1 || \
		{ tail -n 40 $(BUILD)/demo-build.log; exit 1; }
	@bash scripts/run-demo.sh $(BUILD)/suite

# The build for install and package: its lines go to a log, shown when it
# fails, as for `make run`; so do the install's and CPack's, whose one line
# that matters is printed.
quiet-build: configure
	@echo "Building the suite (log: $(BUILD)/build.log)..."
	@cmake --build $(BUILD) -j $(JOBS) >$(BUILD)/build.log 2>&1 || \
		{ tail -n 40 $(BUILD)/build.log; exit 1; }

install: quiet-build
	@cmake --install $(BUILD) --prefix $(PREFIX) >$(BUILD)/install.log 2>&1 || \
		{ cat $(BUILD)/install.log; exit 1; }
	@echo "Installed the suite under $(DESTDIR)$(PREFIX) (the files: $(BUILD)/install.log)"

# Removes what the last `make install` wrote.
uninstall:
	@cmake --build $(BUILD) --target uninstall

# The Debian package, in $(BUILD)/.
package: quiet-build
	@cd $(BUILD) && cpack -G DEB >package.log 2>&1 || { cat package.log; exit 1; }
	@sed -n 's/^CPack: - package: \(.*\) generated\.$$/Built the package \1/p' $(BUILD)/package.log

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@bash bench/run.sh $(BUILD)

format:
	@cmake --build $(BUILD) --target format

# Fails, naming the places, when a source is not laid out as .clang-format says.
format-check: deps
	@git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

clean:
	@rm -rf $(BUILD)

# Fuzzing: clang with libFuzzer and the sanitizers, in a build folder of its
# own; every target runs FUZZ_SECONDS on its corpus in fuzz/corpus/.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: fuzz
fuzz:
	@bash scripts/install-fuzz-deps.sh
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DOVREL_FUZZ=ON -DOVREL_TESTS=OFF \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)
	@bash fuzz/run.sh $(FUZZ_BUILD)/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)
