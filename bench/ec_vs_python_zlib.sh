#!/bin/sh
# Puts the EC framing of a 100000-tag tree beside Python's zlib on the same
# bytes: bench_ec's encode and decode times (plain, UTF-8 numbers, zlib)
# against zlib.compress and zlib.decompress of the tree's plain payload, and
# the compressed sizes of both.
#
#   bench/ec_vs_python_zlib.sh BUILD_DIR
#
# BUILD_DIR is a build configured with -DTOLVO_BENCH=ON (a Release build for
# meaningful figures).
set -eu

build=${1:?usage: $0 BUILD_DIR}
ec="$build/bench/bench_ec"
[ -x "$ec" ] || { echo "missing $ec (configure with -DTOLVO_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$ec" --write-tree "$work"
echo "== bench_ec"
"$ec" --benchmark_filter='BM_EC(En|De)codeTree' --benchmark_min_time=0.5
echo "== python3 zlib (default level, as the node compresses)"
python3 - "$work/ec_tree.bin" "$work/ec_tree.zlib" <<'PY'
import sys, time, zlib
plain = open(sys.argv[1], "rb").read()
ours = open(sys.argv[2], "rb").read()
assert zlib.decompress(ours) == plain, "the node's frame does not inflate to the plain payload"
def best(f, n=20):
    t = min(timeit(f) for _ in range(n))
    return t * 1000
def timeit(f):
    s = time.perf_counter(); f(); return time.perf_counter() - s
packed = zlib.compress(plain, 6)
print("plain payload: %d bytes; node's zlib: %d bytes; python's zlib: %d bytes" % (len(plain), len(ours), len(packed)))
print("python zlib.compress:   %.2f ms" % best(lambda: zlib.compress(plain, 6)))
print("python zlib.decompress: %.2f ms" % best(lambda: zlib.decompress(packed)))
PY
