# Two commands matter: `make run` and `make test`. Both install missing
# Debian packages first (scripts/install-deps.sh).
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
PYTHON     ?= /usr/bin/python3

.PHONY: all deps deps-test build build-asan run test unit blackbox browser clean

all: build

deps:
	scripts/install-deps.sh build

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

# Unit tests run in the sanitizer build; the black-box and browser suites
# drive the optimised binary at build/flitzbox, each inside a private
# network namespace (tests/in-netns.sh) so nothing reaches the real LAN.
test: deps-test build build-asan
	$(MAKE) unit blackbox browser

unit:
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

blackbox:
	tests/in-netns.sh $(PYTHON) -m pytest -q tests/blackbox

browser:
	tests/in-netns.sh tests/browser/run.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
