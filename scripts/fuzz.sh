#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build over its seed corpus for a bounded
# number of inputs. Usage: scripts/fuzz.sh BUILD_DIR [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?build directory}
runs=${2:-20000}
status=0

shopt -s nullglob
for target in "$build"/fuzz/fuzz_*; do
	[ -x "$target" ] || continue
	name=$(basename "$target")
	seeds=fuzz/corpus/${name#fuzz_}
	work=$(mktemp -d)
	if [ -d "$seeds" ]; then
		cp -r "$seeds"/. "$work"/
	fi
	echo "== $name ($runs runs)"
	if ! "$target" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
		-print_final_stats=0 "$work" >"$work.log" 2>&1; then
		echo "fuzz target $name failed:" >&2
		tail -n 60 "$work.log" >&2
		status=1
	fi
	rm -rf "$work" "$work.log"
done
exit $status
