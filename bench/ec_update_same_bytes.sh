#!/bin/sh
# Checks that two builds of bench_ec_update make the same EC answers: the
# first full update of a connection and the unchanged poll after it, for the
# benchmark's node (20000 shared files, 500 downloads, 5000 clients). A
# change meant only to make the answer faster must keep every byte.
#
#   bench/ec_update_same_bytes.sh OLD_BENCH NEW_BENCH
#
# Each is a bench_ec_update program (e.g. a copy of build/rel's made before
# the change, and build/rel/bench/bench_ec_update after it). The payloads
# are compared tag by tag and byte for byte, except what differs between
# any two runs of one build: the downloads' dates (the wall clock when the
# node added them) and the node's scratch folder inside the paths.
set -eu

old=${1:?usage: $0 OLD_BENCH NEW_BENCH}
new=${2:?usage: $0 OLD_BENCH NEW_BENCH}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TOLVO_BENCH_EC_DUMP="$work/old.bin" "$old" >/dev/null 2>&1
TOLVO_BENCH_EC_DUMP="$work/new.bin" "$new" >/dev/null 2>&1
python3 - "$work/old.bin" "$work/new.bin" <<'PY'
import re
import sys

DOWNLOAD_DATE = 0x0311
SCRATCH = re.compile(rb'/tmp/tolvo-bench-ec-[A-Za-z0-9]{6}')


def parse(data):
    # Packets of opcode, tag count and tags; a tag is its name field (name
    # shifted left, low bit: has children), type, length (data and children
    # with their headers), child count when it has children, children, data.
    items = []
    pos = 0

    def tag(path):
        nonlocal pos
        field = int.from_bytes(data[pos:pos + 2], 'big')
        kind = data[pos + 2]
        length = int.from_bytes(data[pos + 3:pos + 7], 'big')
        pos += 7
        name = field >> 1
        start = pos
        count = 0
        if field & 1:
            count = int.from_bytes(data[pos:pos + 2], 'big')
            pos += 2
            for _ in range(count):
                tag(path + (name,))
        own = length - (pos - start - (2 if field & 1 else 0))
        if own < 0 or pos + own > len(data):
            raise SystemExit('malformed tag at %d' % start)
        value = data[pos:pos + own]
        pos += own
        if name == DOWNLOAD_DATE:
            value = b'date'
        value = SCRATCH.sub(b'scratch', value)
        items.append((path, name, kind, count, value))

    while pos < len(data):
        opcode = data[pos]
        count = int.from_bytes(data[pos + 1:pos + 3], 'big')
        pos += 3
        items.append(('packet', opcode, count))
        for _ in range(count):
            tag(())
    return items


old = parse(open(sys.argv[1], 'rb').read())
new = parse(open(sys.argv[2], 'rb').read())
if old != new:
    for i, (a, b) in enumerate(zip(old, new)):
        if a != b:
            print('first difference at item %d:\n  old %r\n  new %r' % (i, a[:4], b[:4]))
            break
    else:
        print('one answer has %d items, the other %d' % (len(old), len(new)))
    sys.exit(1)
print('same answers: %d tags and packets' % len(old))
PY
