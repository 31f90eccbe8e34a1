#!/bin/sh
# Times MD4 over the same 1 GiB file with bench_md4 --file and with OpenSSL's
# legacy MD4, and checks that both print the same digest.
#
#   bench/md4_vs_openssl.sh BUILD_DIR [DATA_FILE]
#
# BUILD_DIR is a build configured with -DTOLVO_BENCH=ON (a Release build for
# meaningful figures). DATA_FILE defaults to /tmp/tolvo_md4_1g.bin and is made
# from /dev/urandom when missing.
set -eu

build=${1:?usage: $0 BUILD_DIR [DATA_FILE]}
data=${2:-/tmp/tolvo_md4_1g.bin}
bench="$build/bench/bench_md4"

[ -x "$bench" ] || { echo "missing $bench (configure with -DTOLVO_BENCH=ON)" >&2; exit 1; }
if [ ! -f "$data" ]; then
	head -c 1G /dev/urandom > "$data"
fi

ours=$("$bench" --file "$data" | cut -d' ' -f1)
theirs=$(openssl dgst -md4 -provider legacy -provider default "$data" | sed 's/.*= *//')
echo "bench_md4: $ours"
echo "openssl:   $theirs"
[ "$ours" = "$theirs" ] || { echo "digests differ" >&2; exit 1; }

# Warm the page cache so both read from memory.
cat "$data" > /dev/null

if command -v hyperfine > /dev/null 2>&1; then
	hyperfine --warmup 1 --runs 5 \
		"$bench --file $data" \
		"openssl dgst -md4 -provider legacy -provider default $data"
else
	for cmd in "$bench --file $data" "openssl dgst -md4 -provider legacy -provider default $data"; do
		echo "== $cmd"
		for run in 1 2 3; do
			/usr/bin/time -f "run $run: %e s elapsed, %U s user" sh -c "$cmd > /dev/null"
		done
	done
fi
