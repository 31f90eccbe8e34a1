#!/usr/bin/env bash
# ThreadSanitizer run of the code that threads share: the task scheduler and
# its tasks (hashing, AICH synchronisation, completion, allocation, IP-filter
# loading), the background flush of a download, the timer threads, the
# logger fed from workers, HTTP fetches, the import thread, the random pool,
# the start-up and shutdown of the whole
# core, the upload bandwidth throttler and the packet stream socket with its
# obfuscation layer (over the SAM bridge emulator), name lookups, the
# Kademlia many-node simulation run on several threads, and the EC answer
# made on helper threads with its block pool.
# Builds every test binary it runs with -fsanitize=thread into build/tsan and
# runs those suites; any report fails the run. Reports that lie inside a
# library are listed, with the reason, in scripts/tsan.supp.
#
# Usage: scripts/tsan.sh [extra gtest filter patterns, ':'-separated]
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

# The threaded suites of each test binary.
declare -A filters=(
	[base]='TaskScheduler*:LoggerTest.*:Random.*'
	[app]='ThreadTimer.*:HTTP*:VersionCheck.*:NodesDownload.*:IPFilter*:AppObject.*:StartedApp.*:LinkHandoverFile.*'
	[files]='BackgroundFlush*:PartFileConvert*:HashingTask*:FileHasherTest.Parts*:FileHasherTest.Stopping*:FileHasherTest.AFailed*:AllocateTask*:CompletionTask*:SharedFileList*:KnownFileList*'
	[net]='*Throttler*:*EMSocket*:*StreamObfuscation*:NameLookup.*:ResolverWatch.*'
	[kademlia]='KadSimulation.FourThreadsGiveTheRunOfOne'
	[ec]='ECWorkers.*:ECBlockPool.*:ECParallelUpdate.*'
)
binaries=(base app files net kademlia ec)

targets=()
for b in "${binaries[@]}"; do
	targets+=("tolvo_tests_$b")
done

cmake -S . -B build/tsan -G Ninja \
	-DCMAKE_BUILD_TYPE=Debug -DTOLVO_SANITIZE=OFF -DTOLVO_BENCH=OFF \
	-DCMAKE_C_FLAGS="-fsanitize=thread -O1" -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" \
	-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build/tsan -j "$jobs" --target "${targets[@]}"

options=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export TSAN_OPTIONS="$options:suppressions=$PWD/scripts/tsan.supp"

status=0
for b in "${binaries[@]}"; do
	filter=${filters[$b]}
	if [ $# -gt 0 ]; then
		filter="$filter:$1"
	fi
	log=$(mktemp)
	echo "== tolvo_tests_$b ($filter)"
	if build/tsan/tests/"tolvo_tests_$b" --gtest_filter="$filter" >"$log" 2>&1; then
		# A renamed suite must not leave a binary with nothing to run.
		if ! grep -Eq '^\[  PASSED  \] [1-9][0-9]* test' "$log"; then
			echo "tolvo_tests_$b ran no test under ThreadSanitizer" >&2
			status=1
		fi
		grep -E '^\[  PASSED  \]' "$log" || true
	else
		echo "tolvo_tests_$b failed under ThreadSanitizer:" >&2
		cat "$log" >&2
		status=1
	fi
	rm -f "$log"
done
exit $status
