# Two commands on a fresh machine: `make run` and `make test` (each installs, builds and starts what it needs).
BUILD     ?= build
JOBS      ?= $(shell nproc)
CONFIG    ?= configs/config.yaml
CTEST_ARGS ?=
# Settings for `make run` on top of the configuration, e.g. SETTINGS="App.SingleProjectLanguage=en".
SETTINGS  ?=

.PHONY: deps build test-build run-build services stop-services run test faults sanitize tsan thread-safety bench token clean format fuzz

PROJECT ?= default

deps:
	@scripts/deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Everything, the benchmark programs included.
build: deps $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -DDS_BUILD_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# What the tests run: everything but the benchmark programs (`make build` and `make bench` add them).
test-build: deps $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -DDS_BUILD_BENCH=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

services:
	@scripts/services.sh start

stop-services:
	@scripts/services.sh stop

# What `make run` runs, and nothing else: the tests and benches are built by `make build` / `make test`.
run-build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target data-service platform-stub ds-token

run: run-build services
	@scripts/run.sh $(BUILD) $(CONFIG) $(SETTINGS)

test: test-build services
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) $(CTEST_ARGS)
	$(MAKE) fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS) FUZZ_TARGETS="$(TEST_FUZZ_TARGETS)"

# The fault suite alone: private Redis, etcd and PostgreSQL servers stopped and restarted under load
# (a few minutes; `make test` runs it too).
faults: test-build services
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -L faults $(CTEST_ARGS)

# AddressSanitizer + UBSan build and test run in build-asan; `make tsan` does the same with ThreadSanitizer.
sanitize: deps services
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDS_SANITIZE=address -DDS_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure --no-tests=error $(CTEST_ARGS)

tsan: deps services
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DDS_SANITIZE=thread -DDS_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest --output-on-failure --no-tests=error $(CTEST_ARGS)

# The libraries built with clang, whose -Wthread-safety checks the lock annotations (build-clang).
thread-safety: deps
	cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DDS_BUILD_TESTS=OFF -DDS_BUILD_BENCH=OFF
	cmake --build build-clang -j $(JOBS)

# libFuzzer targets (fuzz/) built with clang, ASan and UBSan in build-fuzz, each run for FUZZ_SECONDS;
# FUZZ_TARGETS narrows the run (e.g. FUZZ_TARGETS="token config"). `make test` ends with a short run of
# the targets whose instrumented build is small; request_body and query_sql pull in the HTTP and SQL
# libraries, about ten more minutes of clang build on two cores, so they run under `make fuzz` only.
FUZZ_SECONDS ?= 60
TEST_FUZZ_SECONDS ?= 5
TEST_FUZZ_TARGETS ?= token template config outbound_request filter_text
FUZZ_TARGETS ?=
FUZZ_CCACHE := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

build-fuzz/CMakeCache.txt:
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DDS_FUZZ=ON -DCMAKE_BUILD_TYPE=None \
	  "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS=-O1 -gline-tables-only" $(FUZZ_CCACHE)

fuzz: deps build-fuzz/CMakeCache.txt
	cmake --build build-fuzz -j $(JOBS) --target $(if $(FUZZ_TARGETS),$(addprefix fuzz_,$(FUZZ_TARGETS)),fuzz_all)
	@scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench: build services
	@scripts/bench.sh $(BUILD)

# Prints a project token signed with the local key of `make run` (.local/jwt.key).
token:
	@test -x $(BUILD)/src/auth/ds-token || { echo "build first: make build" >&2; exit 1; }
	@test -s .local/jwt.key || { echo "no .local/jwt.key yet: run 'make run' once" >&2; exit 1; }
	@printf 'App:\n  JWTAuth: {SigningMethod: HS512, SigningKey: "%s", Expired: 86400}\n  Root: {UserName: root}\n' \
	  "$$(cat .local/jwt.key)" > .local/token.yaml
	@$(BUILD)/src/auth/ds-token -c .local/token.yaml --project $(PROJECT)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-asan build-tsan build-clang build-fuzz
