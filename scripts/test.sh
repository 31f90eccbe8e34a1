#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs every
# test, then gives every fuzz target a short run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=$(nproc)

cmake -S . -B build/test -G Ninja \
	-DCMAKE_BUILD_TYPE=Debug -DTOLVO_SANITIZE=ON -DTOLVO_BENCH=ON
cmake --build build/test -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

(cd build/test && ctest --output-on-failure -j "$jobs")

scripts/tsan.sh

cmake -S . -B build/fuzz -G Ninja \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVO_FUZZ=ON -DTOLVO_TESTS=OFF
cmake --build build/fuzz -j "$jobs"

scripts/fuzz.sh build/fuzz "${TOLVO_FUZZ_RUNS:-20000}"
