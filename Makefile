# Quick start: `make demo` and `make test`. Both install what is missing first.
BUILD      ?= build
SAN_BUILD  ?= build-san
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 15
CMAKE_GEN  := -G Ninja

.PHONY: all deps build test sanitize fuzz-build fuzz fuzz-smoke demo bench install clean

all: build

deps:
	@scripts/deps

build:
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j2 --timeout 600
	$(MAKE) --no-print-directory sanitize
	$(MAKE) --no-print-directory fuzz-smoke

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@cmake -S . -B $(SAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVTREL_SANITIZE=ON >/dev/null
	@cmake --build $(SAN_BUILD) --target unit_tests
	ASAN_OPTIONS=detect_leaks=0 $(SAN_BUILD)/unit_tests --gtest_brief=1

fuzz-build:
	@cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DVTREL_FUZZ=ON -DVTREL_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD)

# A short bounded run of every fuzz target (make test); `make fuzz FUZZ_SECONDS=600` runs longer.
fuzz-smoke: fuzz-build
	@scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz: fuzz-build
	@scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

demo: deps build
	@scripts/demo $(BUILD)

bench: deps build
	@scripts/bench $(BUILD)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
