#!/bin/sh
# Times the ed2k and AICH hashes of the same page-cached 2 GiB file with
# bench_hashing --file (the parts on several threads, as the hashing task
# does) against rhash --ed2k (one thread, ed2k alone) and rhash --ed2k
# --aich, and checks that both print the same hashes.
#
#   bench/hash_vs_rhash.sh BUILD_DIR [DATA_FILE]
#
# BUILD_DIR is a build configured with -DTOLVO_BENCH=ON (a Release build for
# meaningful figures). DATA_FILE defaults to /tmp/tolvo_hash_2g.bin and is
# made from /dev/urandom when missing.
set -eu

build=${1:?usage: $0 BUILD_DIR [DATA_FILE]}
data=${2:-/tmp/tolvo_hash_2g.bin}
bench="$build/bench/bench_hashing"

[ -x "$bench" ] || { echo "missing $bench (configure with -DTOLVO_BENCH=ON)" >&2; exit 1; }
command -v rhash > /dev/null 2>&1 || { echo "rhash is not installed" >&2; exit 1; }
if [ ! -f "$data" ]; then
	head -c 2G /dev/urandom > "$data"
fi

ours=$("$bench" --file "$data" | awk '{print $1, $2}')
theirs=$(rhash --printf '%{ed2k} %{aich}\n' "$data")
echo "bench_hashing: $ours"
echo "rhash:         $theirs"
[ "$ours" = "$theirs" ] || { echo "hashes differ" >&2; exit 1; }

# Warm the page cache so both read from memory.
cat "$data" > /dev/null

if command -v hyperfine > /dev/null 2>&1; then
	hyperfine --warmup 1 --runs 5 \
		"$bench --file $data" \
		"rhash --ed2k $data" \
		"rhash --ed2k --aich $data"
else
	for cmd in "$bench --file $data" "rhash --ed2k $data" "rhash --ed2k --aich $data"; do
		echo "== $cmd"
		for run in 1 2 3 4 5; do
			/usr/bin/time -f "run $run: %e s elapsed, %U s user" sh -c "$cmd > /dev/null"
		done
	done
fi
