#!/usr/bin/env bash
# ThreadSanitizer run of the code that two threads share: the upload
# bandwidth throttler (its thread, its queues and counters) and the packet
# stream socket with its obfuscation layer (read on the main thread, written
# on the throttler's thread, over the SAM bridge emulator). Builds the
# network tests with -fsanitize=thread into build/tsan and runs those tests;
# any report fails the run.
#
# Usage: scripts/tsan.sh [extra gtest filter patterns, ':'-separated]
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
filter='*Throttler*:*EMSocket*:*StreamObfuscation*'
if [ $# -gt 0 ]; then
	filter="$filter:$1"
fi

cmake -S . -B build/tsan -G Ninja \
	-DCMAKE_BUILD_TYPE=Debug -DTOLVO_SANITIZE=OFF -DTOLVO_BENCH=OFF \
	-DCMAKE_C_FLAGS="-fsanitize=thread -O1" -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" \
	-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build/tsan -j "$jobs" --target tolvo_tests_net

TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
	build/tsan/tests/tolvo_tests_net --gtest_filter="$filter"
