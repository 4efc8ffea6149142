# make run   builds EXAM.COM and exboard (only what the run needs), then runs the program
#            on the emulated board (ARGS='...' are exboard's options).
# make test  builds everything, the tests included, and runs the tests.
# JOBS=N     build jobs (default: the number of CPUs); BUILD=DIR the build tree (build/).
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

# What a run needs: the program, the board and the page's files; the tests are built by
# `make test`. On a terminal the build shows its progress on stderr (Ninja's one status line);
# otherwise it says nothing unless it fails, so that `make run ARGS=...` prints exboard's
# words alone.
RUN_TARGETS = exam_com exboard exboard_page

run: configure
	@if [ -t 2 ]; then \
	  echo "make run: building EXAM.COM and exboard in $(BUILD)/ ($(JOBS) jobs)" >&2; \
	  cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS) >&2 || exit 1; \
	else \
	  cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS) > $(BUILD)/make-run.log 2>&1 || \
	    { cat $(BUILD)/make-run.log; exit 1; }; \
	fi
	@$(BUILD)/exboard $(ARGS) $(BUILD)/EXAM.COM

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
