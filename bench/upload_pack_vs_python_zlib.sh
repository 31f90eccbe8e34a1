#!/bin/sh
# Puts the upload side's packing of 184320-byte blocks beside Python's
# zlib.compress(data, 9) on the same blocks: bench_upload_pack's time per
# block (zlib level 9, then cut into OP_COMPRESSEDPART packets, or sent plain
# when the block did not shrink) for text and random bytes, against
# zlib.compress of each block, and the packed sizes of both.
#
#   bench/upload_pack_vs_python_zlib.sh BUILD_DIR
#
# BUILD_DIR is a build configured with -DTOLVO_BENCH=ON (a Release build for
# meaningful figures).
set -eu

build=${1:?usage: $0 BUILD_DIR}
pack="$build/bench/bench_upload_pack"
[ -x "$pack" ] || { echo "missing $pack (configure with -DTOLVO_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$pack" --write-blocks "$work"
echo "== bench_upload_pack"
"$pack" --benchmark_min_time=1
echo "== python3 zlib.compress(data, 9), the same blocks"
python3 - "$work" <<'PY'
import sys, time, zlib
BLOCK = 184320
for kind in ("text", "random"):
    data = open("%s/%s_blocks.bin" % (sys.argv[1], kind), "rb").read()
    blocks = [data[i:i + BLOCK] for i in range(0, len(data), BLOCK)]
    packed = sum(len(zlib.compress(b, 9)) for b in blocks)
    best = None
    for _ in range(5):
        start = time.perf_counter()
        for b in blocks:
            zlib.compress(b, 9)
        elapsed = (time.perf_counter() - start) / len(blocks)
        best = elapsed if best is None else min(best, elapsed)
    print("%s: %d blocks, %.3f ms per block (%.1f MB/s), packed %d bytes"
          % (kind, len(blocks), best * 1000, BLOCK / best / 1e6, packed))
PY
