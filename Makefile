# The commands a newcomer types. Each one installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build run demo test bench fuzz clean

setup:
	@tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Starts the client: a window when a display is there, else the browser, else headless. Builds
# the client alone, not the tests.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target dorvinet
	./$(BUILD)/dorvinet $(ARGS)

# The whole product on this machine, offline: stand-ins for every outside service, a VMess server
# (v2ray) behind the demo's nodes, and the client pointed at them (tools/devstack). It prints the
# account to sign in with; Ctrl-C stops it all. Options go in ARGS, e.g. ARGS="-keep -- -browser".
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target dorvinet devstack
	@./$(BUILD)/devstack $(ARGS)

# The benchmarks are built too, so that a change that breaks one fails here.
test: build
	@cmake --build $(BUILD) -j $(JOBS) --target benches
	@tools/run-tests.sh $(BUILD)

bench: build
	@tools/setup.sh bench
	@cmake --build $(BUILD) -j $(JOBS) --target benches
	@bench/run.sh $(BUILD)

fuzz: setup
	@tools/fuzz.sh

clean:
	rm -rf $(BUILD) build-asan build-fuzz
