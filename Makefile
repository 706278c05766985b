# Two commands matter: `make run` and `make test`. Both install missing
# Debian packages first (scripts/install-deps.sh).
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
PYTHON     ?= /usr/bin/python3

.PHONY: all deps deps-package deps-test build build-asan run test unit blackbox browser install package packaging clean

all: build

deps:
	scripts/install-deps.sh build

deps-package:
	scripts/install-deps.sh package

deps-test:
	scripts/install-deps.sh test

$(BUILD)/Makefile: CMakeLists.txt
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFLITZBOX_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	$(BUILD)/flitzbox

# Installs into PREFIX (default /usr/local); DESTDIR=<dir> stages the files
# for a package instead, as packagers expect.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# $(BUILD)/flitzbox_<version>_<arch>.deb. CPack reads the library
# dependencies with dpkg-shlibdeps and finds the binaries with file(1): the
# package set holds them beside the build set, and nothing the tests need.
package: deps-package build
	cmake --build $(BUILD) --target package

# Every suite runs against the AddressSanitizer/UBSan build, so memory and
# undefined-behaviour faults fail the unit tests and the real program alike;
# one build instead of two keeps CI short. The black-box and browser suites
# run inside a private network namespace (tests/in-netns.sh) so nothing
# reaches the real LAN. TEST_BUILD=build tests the optimised build instead.
TEST_BUILD ?= $(ASAN_BUILD)
export FLITZBOX_BIN            = $(abspath $(TEST_BUILD))/flitzbox
export FLITZBOX_TESTHOOKS_BIN  = $(abspath $(TEST_BUILD))/flitzbox-testhooks

test: deps-test build-asan
	$(MAKE) unit blackbox browser packaging

unit:
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

blackbox:
	tests/in-netns.sh $(PYTHON) -m pytest -q tests/blackbox

browser:
	tests/in-netns.sh tests/browser/run.sh

# make install and make package of TEST_BUILD, checked with Debian's tools;
# the packaged program is started, so this too runs in a private namespace.
packaging:
	tests/in-netns.sh $(PYTHON) -m pytest -q tests/install

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
