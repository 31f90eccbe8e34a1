#!/bin/sh
# The flush path of a download (bench_partfile BM_FlushPath: 184320-byte
# blocks through the write buffer into a part file, parts hashed, state file
# saved at every flush) against dd writing 184320-byte blocks into the same
# folder, and fio when it is installed. Also runs the start-up benchmark
# (1000 part files loaded).
#
#   bench/partfile_vs_dd.sh BUILD_DIR [FOLDER]
#
# BUILD_DIR is a build configured with -DTOLVO_BENCH=ON (a Release build for
# meaningful figures). FOLDER (default /tmp) is where every program writes;
# pick a folder on the disk to be measured.
set -eu

build=${1:?usage: $0 BUILD_DIR [FOLDER]}
folder=${2:-/tmp}
bench="$build/bench/bench_partfile"
[ -x "$bench" ] || { echo "missing $bench (configure with -DTOLVO_BENCH=ON)" >&2; exit 1; }

# The same amount of data as one BM_FlushPath iteration: 27 parts and a block.
count=$(( (27 * 9728000 + 184320 + 184319) / 184320 ))
out="$folder/tolvo-dd-$$.bin"
trap 'rm -f "$out"' EXIT

echo "== bench_partfile (TOLVO_BENCH_DIR=$folder)"
TOLVO_BENCH_DIR="$folder" "$bench" 2>/dev/null | grep -E '^(BM_|Benchmark|-)'

for sync in none fdatasync; do
	for run in 1 2 3; do
		rm -f "$out"
		if [ "$sync" = none ]; then
			line=$(dd if=/dev/zero of="$out" bs=184320 count="$count" 2>&1 | tail -n 1)
		else
			line=$(dd if=/dev/zero of="$out" bs=184320 count="$count" conv=fdatasync 2>&1 | tail -n 1)
		fi
		echo "dd bs=184320 ($sync) run $run: $line"
	done
done

if command -v fio > /dev/null 2>&1; then
	rm -f "$out"
	fio --name=blocks --filename="$out" --rw=write --bs=184320 --size=$((count * 184320)) \
		--ioengine=psync --end_fsync=1 | grep -E 'WRITE:|bw='
else
	echo "fio is not installed: skipped"
fi
