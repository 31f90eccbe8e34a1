#!/bin/sh
# Loading and saving about 100 MB of Kademlia index files (bench_kad_index)
# against dd copying the same files with a commit to disk, in the same
# folder; and the keyword and source answers from 50000 entries.
#
#   bench/kad_index_vs_dd.sh BUILD_DIR [FOLDER]
#
# BUILD_DIR is a build configured with -DTOLVO_BENCH=ON (a Release build for
# meaningful figures). FOLDER (default /tmp) is where every program writes.
set -eu

build=${1:?usage: $0 BUILD_DIR [FOLDER]}
folder=${2:-/tmp}
bench="$build/bench/bench_kad_index"
[ -x "$bench" ] || { echo "missing $bench (configure with -DTOLVO_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d "$folder/tolvo-kad-index-dd-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bench" --write-index-files "$work"
ls -l "$work"

echo "== bench_kad_index (TOLVO_BENCH_DIR=$folder)"
TOLVO_BENCH_DIR="$folder" "$bench" 2>/dev/null | grep -E '^(BM_|Benchmark|-)'

for run in 1 2 3; do
	rm -f "$work/copy"
	cat "$work/key_index.dat" "$work/src_index.dat" "$work/load_index.dat" > "$work/all"
	line=$(dd if="$work/all" of="$work/copy" bs=1M conv=fdatasync 2>&1 | tail -n 1)
	echo "dd index files (fdatasync) run $run: $line"
done
