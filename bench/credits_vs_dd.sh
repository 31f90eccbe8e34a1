#!/bin/sh
# Loading and saving a clients.met of 100000 users (bench_credits) against
# dd copying the same 11900005 bytes with a commit to disk, in the same
# folder; and signatures and verifications per second.
#
#   bench/credits_vs_dd.sh BUILD_DIR [FOLDER]
#
# BUILD_DIR is a build configured with -DTOLVO_BENCH=ON (a Release build for
# meaningful figures). FOLDER (default /tmp) is where every program writes.
set -eu

build=${1:?usage: $0 BUILD_DIR [FOLDER]}
folder=${2:-/tmp}
bench="$build/bench/bench_credits"
[ -x "$bench" ] || { echo "missing $bench (configure with -DTOLVO_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d "$folder/tolvo-credits-dd-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bench" --write-credit-file "$work"

echo "== bench_credits (TOLVO_BENCH_DIR=$folder)"
TOLVO_BENCH_DIR="$folder" "$bench" 2>/dev/null | grep -E '^(BM_|Benchmark|-)'

for run in 1 2 3; do
	rm -f "$work/copy"
	line=$(dd if="$work/clients.met" of="$work/copy" bs=1M conv=fdatasync 2>&1 | tail -n 1)
	echo "dd clients.met (fdatasync) run $run: $line"
done
