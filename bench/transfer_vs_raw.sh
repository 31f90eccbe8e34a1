#!/bin/sh
# A whole download between two node processes through the SAM bridge
# emulator, against a raw copy of the same bytes through the same emulator
# between two plain SAM streams, against a crash-safe write of the same
# bytes to the same disk (368640-byte blocks, each committed with a state
# file and its folder, as a flush of the download commits them) and against
# the download's flush path alone (bench_partfile's BM_FlushPath). Prints
# the rates and the CPU seconds per MB each node spent on the transfer.
#
#   bench/transfer_vs_raw.sh BUILD_DIR [SIZE_MB] [MAX_UPLOAD]
#
# BUILD_DIR is a build configured with -DTOLVO_BENCH=ON and the tests (for
# tolvo-sam-emulator), a Release build for meaningful figures. SIZE_MB
# (default 200) of random bytes are shared by node A and downloaded by node
# B from an ed2k link that names A. MAX_UPLOAD is A's "/Pexil/MaxUpload" in
# kB/s (default 0: no limit). The rate is the file's size over the time from
# B's network start to its "Finished downloading" line (the final hash of the
# whole file included); the CPU of A counts from the end of its hashing, that
# of B from its network start. A second rate counts from B's first STREAM
# CONNECT to A (seen in the emulator's command lines): it leaves out the wait
# until the download's once-a-second pass over its sources asks the new one.
set -eu

build=${1:?usage: $0 BUILD_DIR [SIZE_MB] [MAX_UPLOAD]}
size_mb=${2:-200}
max_upload=${3:-0}
tolvo="$build/src/tolvo"
emulator="$build/tests/tolvo-sam-emulator"
partfile="$build/bench/bench_partfile"
here=$(cd "$(dirname "$0")" && pwd)
destinations="$here/../tests/support/data/destinations.json"
for tool in "$tolvo" "$emulator"; do
	[ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
done
command -v rhash >/dev/null || { echo "rhash is needed" >&2; exit 1; }

work=$(mktemp -d)
pids=""
cleanup() {
	for pid in $pids; do kill "$pid" 2>/dev/null || true; done
	wait 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
# utime + stime of a process in seconds.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
wait_for() { # file text [seconds]; polled every 10 ms, the resolution of the rates
	limit=$(( ${3:-600} * 100 ))
	while ! grep -q "$2" "$1" 2>/dev/null; do
		limit=$((limit - 1))
		[ "$limit" -gt 0 ] || { echo "timed out waiting for '$2' in $1" >&2; exit 1; }
		sleep 0.01
	done
}

"$emulator" --verbose > "$work/emulator.out" &
pids="$pids $!"
wait_for "$work/emulator.out" "listening on"
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/emulator.out")

key() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[int(sys.argv[2])][sys.argv[3]])" \
	"$destinations" "$1" "$2"; }
configure() { # dir nick key
	mkdir -p "$1"
	printf '[i2p]\nI2PServerInternal=0\nI2PServerIP=127.0.0.1\nI2PSamTcpPort=%s\nI2PInboundHops=0\nI2POutboundHops=0\ntcpPrivKey=%s\n[Pexil]\nAutoconnect=0\nNick=%s\nMaxUpload=%s\n' \
		"$port" "$3" "$2" "$max_upload" > "$1/tolvo.conf"
}
configure "$work/a" alice "$(key 0 priv)"
configure "$work/b" bobby "$(key 1 priv)"
mkdir -p "$work/shared"
printf '%s\n' "$work/shared" > "$work/a/shareddir.dat"
file="$work/shared/transfer.bin"
head -c "$((size_mb * 1000000))" /dev/urandom > "$file"
bytes=$(stat -c %s "$file")
hash=$(rhash --ed2k --simple "$file" | cut -d' ' -f1 | tr a-f A-F)

start_node() { # dir
	HOME="$1" "$tolvo" --config-dir "$1" < /dev/null > "$1/stdout" 2>&1 &
}
start_node "$work/a"
a=$!
pids="$pids $a"
wait_for "$work/a/known.met" transfer.bin
cpu_a0=$(cpu "$a")

printf 'ed2k://|file|transfer.bin|%s|%s|/|sources,%s|/\n' "$bytes" "$hash" "$(key 0 pub)" > "$work/b/ED2KLinks"
start_node "$work/b"
b=$!
pids="$pids $b"
wait_for "$work/b/logfile" "Connection to the underlying I2P network successful"
t0=$(now)
cpu_b0=$(cpu "$b")
# The time of B's first STREAM CONNECT, polled every millisecond.
python3 - "$work/emulator.out" > "$work/asked" <<'PY' &
import sys, time
with open(sys.argv[1]) as f:
    f.seek(0, 2)
    line = ""
    while True:
        piece = f.readline()
        if not piece:
            time.sleep(0.001)
            continue
        line += piece
        if not line.endswith("\n"):
            continue
        if line.startswith("< STREAM CONNECT "):
            print("%.6f" % time.time())
            break
        line = ""
PY
pids="$pids $!"
wait_for "$work/b/logfile" "Finished downloading"
t1=$(now)
cpu_a1=$(cpu "$a")
cpu_b1=$(cpu "$b")
cmp -s "$file" "$work/b/Incoming/transfer.bin" || { echo "the downloaded file differs" >&2; exit 1; }
kill "$a" "$b"

echo "== two nodes, $bytes bytes, MaxUpload $max_upload"
ta=$(cat "$work/asked")
awk -v b="$bytes" -v t0="$t0" -v ta="${ta:-$t0}" -v t1="$t1" -v a0="$cpu_a0" -v a1="$cpu_a1" -v b0="$cpu_b0" -v b1="$cpu_b1" 'BEGIN {
	mb = b / 1e6; t = t1 - t0
	printf "download: %.2f s, %.1f MB/s\n", t, mb / t
	printf "from the first ask of the source: %.2f s, %.1f MB/s (asked %.2f s after the network start)\n", t1 - ta, mb / (t1 - ta), ta - t0
	printf "CPU: uploader %.2f s (%.4f s/MB), downloader %.2f s (%.4f s/MB), together %.4f s/MB\n",
		a1 - a0, (a1 - a0) / mb, b1 - b0, (b1 - b0) / mb, (a1 - a0 + b1 - b0) / mb
}'

echo "== raw copy of the same bytes through the emulator (two plain SAM streams)"
python3 - "$port" "$(key 2 priv)" "$(key 2 pub)" "$file" <<'PY'
import socket, sys, threading, time
port, priv, pub, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
data = open(path, "rb").read()

def bridge():
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    s.sendall(b"HELLO VERSION MIN=3.0 MAX=3.0\n")
    assert b"RESULT=OK" in f.readline()
    return s, f

ctl, ctlf = bridge()
ctl.sendall(("SESSION CREATE STYLE=STREAM ID=raw DESTINATION=%s\n" % priv).encode())
assert b"RESULT=OK" in ctlf.readline()
acc, accf = bridge()
acc.sendall(b"STREAM ACCEPT ID=raw\n")
assert b"RESULT=OK" in accf.readline()
con, conf = bridge()
con.sendall(("STREAM CONNECT ID=raw DESTINATION=%s\n" % pub).encode())
assert b"RESULT=OK" in conf.readline()
accf.readline()  # the connecting destination
received = [0]

def reader():
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    while received[0] < len(data):
        n = acc.recv_into(view)
        if n == 0:
            break
        received[0] += n

start = time.perf_counter()
t = threading.Thread(target=reader)
t.start()
con.sendall(data)
t.join()
elapsed = time.perf_counter() - start
print("raw copy: %.2f s, %.1f MB/s" % (elapsed, len(data) / 1e6 / elapsed))
PY

echo "== crash-safe write of the same bytes to the same disk (368640-byte blocks, each committed with a state file and its folder)"
python3 - "$file" "$work/safe" <<'PY'
import os, sys, time
path, folder = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
os.makedirs(folder, exist_ok=True)
block = 368640
state = os.path.join(folder, "001.part.met")
start = time.perf_counter()
fd = os.open(os.path.join(folder, "001.part"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
dirfd = os.open(folder, os.O_RDONLY)
for offset in range(0, len(data), block):
    os.pwrite(fd, data[offset:offset + block], offset)
    # As a flush of the download: the data committed, then the state file
    # written under a new name, committed, renamed and the folder committed.
    os.fsync(fd)
    new = os.open(state + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(new, (b"%d" % offset).ljust(600, b"\0"))
    os.fsync(new)
    os.close(new)
    os.rename(state + ".new", state)
    os.fsync(dirfd)
os.close(fd)
os.close(dirfd)
elapsed = time.perf_counter() - start
print("crash-safe write: %.2f s, %.1f MB/s" % (elapsed, len(data) / 1e6 / elapsed))
PY
rm -rf "$work/safe"

if [ -x "$partfile" ]; then
	echo "== download flush path alone (bench_partfile, 263 MB)"
	"$partfile" --benchmark_filter=BM_FlushPath
fi
