# make run   builds EXAM.COM and exboard, then runs the program on the emulated board
#            (ARGS='...' are exboard's options).
# make test  builds everything and runs the tests.
# Both install the Debian packages they need first (as root; otherwise they say what to run).

BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all setup configure build run test clean

all: build

setup:
	@scripts/setup-deps.sh

# A new build tree is made for Ninja, which keeps both cores busy to the end of the build
# (a tenth quicker than make on two cores); a tree made before keeps its generator.
$(BUILD)/CMakeCache.txt: | setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

configure: setup $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# make run ARGS='--serial pty': the build says nothing unless it fails; then exboard alone.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) > $(BUILD)/make-run.log 2>&1 || { cat $(BUILD)/make-run.log; exit 1; }
	@$(BUILD)/exboard $(ARGS) $(BUILD)/EXAM.COM

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
