#!/usr/bin/env bash
# Builds the project and runs every test, on a fresh Debian 12 machine as root.
#
#   scripts/test.sh          everything CI runs: the -Werror build with all tests
#                            (unit and integration against real servers), the unit
#                            tests under ASan+UBSan and under TSan, the fuzz targets
#                            for a bounded time and a smoke run of the micro-benchmarks
#   scripts/test.sh quick    only the -Werror build and its tests
#
# Each build mode has its own directory: build, build-asan, build-tsan, build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
jobs=${JOBS:-2}
fuzz_seconds=${FUZZ_SECONDS:-20}

scripts/install-deps.sh

configure_build() {
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DIRC_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" ${target:+--target "$target"}
}
# Sanitizer builds: lighter optimisation and debug info keep them quick to build.
san_flags=(-DIRC_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")

status=0
step() {
  echo
  echo "=== $* ==="
}

step "build (-Werror) and all tests"
configure_build build ""
ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs" || status=1

if [[ $mode == all ]]; then
  step "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  configure_build build-asan irc_unit_tests -DIRC_SANITIZE=address "${san_flags[@]}"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -L unit --output-on-failure --timeout 300 -j "$jobs" || status=1

  step "unit tests under ThreadSanitizer"
  configure_build build-tsan irc_unit_tests -DIRC_SANITIZE=thread "${san_flags[@]}"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan -L unit --output-on-failure --timeout 600 -j "$jobs" || status=1

  if [[ -x fuzz/run.sh ]]; then
    step "fuzz targets, ${fuzz_seconds}s each"
    fuzz/run.sh build-fuzz "$fuzz_seconds" || status=1
  fi

  if [[ -x build/bench/irc_micro_bench ]]; then
    step "micro-benchmarks (smoke run, no timing checks)"
    build/bench/irc_micro_bench --benchmark_min_time=0.01 >/dev/null || status=1
    echo "micro-benchmarks ran"
  fi
fi

echo
if ((status == 0)); then echo "ALL TESTS PASSED"; else echo "SOME TESTS FAILED"; fi
exit "$status"
