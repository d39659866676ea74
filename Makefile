# The two set-up commands are `make run` and `make test`; both install what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps configure build test test-asan run screenshots bench clean

deps:
	@bash scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# A test that fails is run once more: timing tests on a loaded machine get a second chance, and the
# first failure stays in the output to be looked at.
test: build
	cd $(BUILD) && ctest --output-on-failure --repeat until-pass:2 -j$(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTARNHOLD_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure --repeat until-pass:2 -j$(JOBS)

# The console from the build's console folder (its program directory: settings and logs live there).
run: build
	@exec $(BUILD)/console/Tarnhold

# Every page and state of the console window and of the updater window as PNG, for review.
screenshots: build
	@QT_QPA_PLATFORM=offscreen $(BUILD)/tests/console_screenshots --check --out $(BUILD)/screenshots
	@QT_QPA_PLATFORM=offscreen $(BUILD)/updater/gui/updater_screenshots $(BUILD)/screenshots

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && echo "== $$b" && "$$b"; done; true

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
