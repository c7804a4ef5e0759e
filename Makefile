# The commands a newcomer types. Each one installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build run test bench fuzz clean

setup:
	@tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Starts the client: a window when a display is there, else the browser, else headless.
run: build
	./$(BUILD)/dorvinet $(ARGS)

test: build
	@tools/run-tests.sh $(BUILD)

bench: build
	@tools/setup.sh bench
	@bench/run.sh $(BUILD)

fuzz: setup
	@tools/fuzz.sh

clean:
	rm -rf $(BUILD) build-asan build-fuzz
