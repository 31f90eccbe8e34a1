#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build over its seed corpus for a bounded
# number of inputs, and prints for each how many inputs it executed and the
# coverage it reached (from libFuzzer's final statistics and its last status
# line). Fails when a target fails, when a target cannot be summed up, and
# when the build holds no target at all.
# Usage: scripts/fuzz.sh BUILD_DIR [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?build directory}
runs=${2:-20000}
status=0
count=0

shopt -s nullglob
for target in "$build"/fuzz/fuzz_*; do
	[ -f "$target" ] && [ -x "$target" ] || continue
	count=$((count + 1))
	name=$(basename "$target")
	seeds=fuzz/corpus/${name#fuzz_}
	work=$(mktemp -d)
	if [ -d "$seeds" ]; then
		cp -r "$seeds"/. "$work"/
	fi
	log="$work.log"
	if ! "$target" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
		-print_final_stats=1 "$work" >"$log" 2>&1; then
		echo "fuzz target $name failed:" >&2
		tail -n 60 "$log" >&2
		status=1
	else
		executions=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
		# The last status line ("#N DONE cov: C ft: F corp: U/S ...").
		last=$(grep -E '^#[0-9]+.*cov: [0-9]+' "$log" | tail -n 1 || true)
		coverage=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
		features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
		corpus=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
		if [ -z "$executions" ] || [ -z "$coverage" ]; then
			echo "fuzz target $name gave no statistics:" >&2
			tail -n 20 "$log" >&2
			status=1
		else
			printf '%-28s %8s executions, coverage %6s edges, %6s features, %4s corpus inputs\n' \
				"$name" "$executions" "$coverage" "${features:-?}" "${corpus:-?}"
		fi
	fi
	rm -rf "$work" "$log"
done

if [ "$count" -eq 0 ]; then
	echo "no fuzz targets found in $build/fuzz" >&2
	exit 1
fi
echo "$count fuzz targets run"
exit $status
