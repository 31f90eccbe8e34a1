#!/bin/sh
# Puts the RC4 engine and the packet packing beside the usual tools on the
# same work:
# - bench_rc4's block sizes against `openssl speed -evp rc4` (OpenSSL's RC4
#   sits in its legacy provider);
# - bench_packet_pack's 10 KB text and noise blocks against `gzip -9`: the
#   packed size of one block, and the time for 1000 different blocks in one
#   stream (about 10 MB), which leaves out gzip's start-up.
#
#   bench/rc4_pack_vs_tools.sh BUILD_DIR
#
# BUILD_DIR is a build configured with -DTOLVO_BENCH=ON (a Release build for
# meaningful figures).
set -eu

build=${1:?usage: $0 BUILD_DIR}
rc4="$build/bench/bench_rc4"
pack="$build/bench/bench_packet_pack"
for program in "$rc4" "$pack"; do
	[ -x "$program" ] || { echo "missing $program (configure with -DTOLVO_BENCH=ON)" >&2; exit 1; }
done

echo "== RC4: bench_rc4"
"$rc4" --benchmark_filter='BM_RC4_Block' --benchmark_min_time=0.5
echo "== RC4: openssl speed -evp rc4"
openssl speed -evp rc4 -provider legacy -provider default -seconds 2 2>/dev/null | tail -n 3

blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
echo "== packing: bench_packet_pack"
"$pack" --write-blocks "$blocks"
"$pack" --benchmark_filter='BM_Pack' --benchmark_min_time=0.5
echo "== packing: gzip -9"
for kind in text noise; do
	size=$(gzip -9 -c "$blocks/${kind}_10k.bin" | wc -c)
	# gzip adds a header and a trailer of 18 bytes around the deflate data
	# (zlib's own wrapper is 6).
	echo "${kind}_10k gzip -9: $size bytes ($((size - 18)) of deflate data)"
	cat "$blocks/${kind}_1000x10k.bin" > /dev/null
	/usr/bin/time -f "${kind} 1000 x 10 KB: %e s elapsed, %U s user" \
		sh -c "gzip -9 -c '$blocks/${kind}_1000x10k.bin' > /dev/null"
done
