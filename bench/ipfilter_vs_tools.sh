#!/bin/sh
# Times loading a generated 1,000,000-line IP-filter list (plain and gzip)
# with bench_ipfilter --load against reading the same files with wc -l and
# zcat, the floor of any line-by-line loader.
#
#   bench/ipfilter_vs_tools.sh BUILD_DIR [FOLDER]
#
# BUILD_DIR is a build configured with -DTOLVO_BENCH=ON (a Release build for
# meaningful figures). FOLDER (default /tmp/tolvo_ipfilter_bench) receives
# list.dat and list.dat.gz, made when missing.
set -eu

build=${1:?usage: $0 BUILD_DIR [FOLDER]}
folder=${2:-/tmp/tolvo_ipfilter_bench}
bench="$build/bench/bench_ipfilter"

[ -x "$bench" ] || { echo "missing $bench (configure with -DTOLVO_BENCH=ON)" >&2; exit 1; }
mkdir -p "$folder"
plain="$folder/list.dat"
gzipped="$folder/list.dat.gz"
[ -f "$plain" ] || "$bench" --generate "$plain" 1000000
[ -f "$gzipped" ] || gzip -c "$plain" > "$gzipped"

echo "lines: $(wc -l < "$plain"), plain $(wc -c < "$plain") bytes, gzip $(wc -c < "$gzipped") bytes"
echo "plain: $("$bench" --load "$plain")"
echo "gzip:  $("$bench" --load "$gzipped")"

# Warm the page cache so every run reads from memory.
cat "$plain" "$gzipped" > /dev/null

if command -v hyperfine > /dev/null 2>&1; then
	hyperfine --warmup 1 --runs 5 \
		"$bench --load $plain" "wc -l $plain" \
		"$bench --load $gzipped" "zcat $gzipped"
else
	for cmd in "$bench --load $plain" "wc -l $plain" "$bench --load $gzipped" "zcat $gzipped"; do
		echo "== $cmd"
		for run in 1 2 3; do
			/usr/bin/time -f "run $run: %e s elapsed, %U s user" sh -c "$cmd > /dev/null"
		done
	done
fi
